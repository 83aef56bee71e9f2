/*
 * Checks read_at against a real temporary file whose content is known, comparing both the count
 * and the bytes, and then against a descriptor that cannot be read.
 */
#include "drel-platform/read_at.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-platform/unique_fd.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::platform {
namespace {

TEST(ReadAt, ReadsThePieceAskedForAndStopsAtTheEnd) {
  utils::testing::TempFolder folder;
  std::string content(70000, '\0');
  // The letters run a, h, o, v, c and repeat only every 26 bytes, so a read that starts a few
  // bytes off gives different text.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  const auto path = folder.path() / "file";
  std::ofstream(path, std::ios::binary) << content;
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(fd);
  struct Case {
    std::uint64_t offset;
    std::size_t size;
  };
  // Of 100 bytes asked at 69990 only 10 exist; at 70000 and 80000 the read succeeds with a count
  // of 0.
  for (const Case& c : std::vector<Case>{{0, 10}, {12345, 40000}, {69990, 10}, {69990, 100}, {70000, 5}, {80000, 5}}) {
    std::vector<std::uint8_t> into(c.size, 0);
    auto read = read_at(fd.get(), c.offset, into);
    ASSERT_TRUE(read) << c.offset;
    // substr throws when the offset is past the end, hence the check.
    const std::string expected = c.offset < content.size() ? content.substr(c.offset, c.size) : std::string();
    EXPECT_EQ(*read, expected.size()) << c.offset;
    EXPECT_EQ(std::string(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*read)), expected) << c.offset;
  }
  // The descriptor's own position has not moved.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST(ReadAt, AFailedReadIsAnError) {
  std::vector<std::uint8_t> into(4);
  EXPECT_FALSE(read_at(-1, 0, into));
}

}  // namespace
}  // namespace drel::platform
