#include "drel-platform/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::platform {
namespace {

std::string as_string(const utils::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sizes around the pieces a descriptor is read in.
TEST(WholeFile, ReadsEveryByteOfAFileOfAnySize) {
  utils::testing::TempFolder folder;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
                           std::size_t{1} << 20}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    const auto path = folder.path() / ("file" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << content;
    auto read = read_whole_file(path);
    ASSERT_TRUE(read && *read) << size;
    EXPECT_EQ(as_string(**read), content) << size;
  }
  auto missing = read_whole_file(folder.path() / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto a_folder = read_whole_file(folder.path());
  ASSERT_FALSE(a_folder);
  EXPECT_EQ(a_folder.error().code, EISDIR);
}

// From where the descriptor stands, and from a pipe, whose size is not known beforehand.
TEST(WholeFile, TheRestOfADescriptorFromWhereItStandsOrFromAPipe) {
  utils::testing::TempFolder folder;
  const std::string content(40000, 'x');
  const auto path = folder.path() / "file";
  std::ofstream(path, std::ios::binary) << content << "end";
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 39999, SEEK_SET), 39999);
  auto rest = read_rest(fd);
  ::close(fd);
  ASSERT_TRUE(rest);
  EXPECT_EQ(as_string(*rest), "xend");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "piped", 5), 5);
  ::close(ends[1]);
  auto piped = read_rest(ends[0]);
  ::close(ends[0]);
  ASSERT_TRUE(piped);
  EXPECT_EQ(as_string(*piped), "piped");
}

}  // namespace
}  // namespace drel::platform
