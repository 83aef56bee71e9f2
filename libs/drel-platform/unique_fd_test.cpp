// Both headers hand out the one descriptor owner: code that includes the two sees one class.
#include "drel-platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "drel-platform/file_system.h"

namespace drel::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverPathItTakes) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd owner(first);
    UniqueFd moved = std::move(owner);
    EXPECT_FALSE(owner);
    EXPECT_TRUE(moved);
    moved.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(moved.get(), second);
  }
  EXPECT_FALSE(is_open(second));

  // What the file system's calls return is the same owner.
  auto opened = system_file_system().open_at(AT_FDCWD, "/dev/null", O_RDONLY);
  ASSERT_TRUE(opened);
  UniqueFd kept = std::move(*opened);
  EXPECT_TRUE(kept.valid());
}

}  // namespace
}  // namespace drel::platform
