#include "drel-platform/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::platform {
namespace {

// Accepts at most `most` bytes per call, as a write cut short by a signal or a full disk would.
class ShortWritesAt final : public FileSystem {
 public:
  explicit ShortWritesAt(std::size_t most) : most_(most) {}
  SysResult<std::size_t> write_some_at(int fd, utils::ByteView bytes, std::uint64_t offset) override {
    return FileSystem::write_some_at(fd, bytes.first(std::min(bytes.size(), most_)), offset);
  }

 private:
  std::size_t most_;
};

// A write in place lands whole at its offset however the calls cut it, leaves the bytes around it
// and the descriptor's own offset as they were, and fails rather than loop when nothing is taken.
TEST(FileSystem, WriteAllAtWritesInPlaceThroughShortWrites) {
  struct Case {
    const char* name;
    std::size_t most;
    std::string file_after;  // none when the write fails
  };
  const std::vector<Case> cases = {
      {"taken whole", 100, "0123abcd89"},
      {"a byte per call", 1, "0123abcd89"},
      {"nothing taken", 0, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    utils::testing::TempFolder folder;
    const auto file = folder.path() / "f";
    std::ofstream(file, std::ios::binary) << "0123456789";
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
    ShortWritesAt fs(test.most);
    auto written = write_all_at(fd.get(), utils::as_bytes(std::string_view("abcd")), 4, fs);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2) << "the descriptor's offset";
    if (test.file_after.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, EIO);
      continue;
    }
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(utils::testing::read_text(file), test.file_after);
  }
}

}  // namespace
}  // namespace drel::platform
