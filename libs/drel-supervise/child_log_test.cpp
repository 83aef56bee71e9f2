/*
 * Checks log rotation and opening against real files, in a temporary folder named after the
 * process and the test and emptied before use.
 */
#include "drel-supervise/child_log.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace drel::supervise {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("drel-childlog-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  return dir;
}

// The temporary stream truncates the file and closes at the end of the statement, so the next size
// check sees all n bytes.
void write_bytes(const fs::path& file, std::size_t n) { std::ofstream(file, std::ios::binary) << std::string(n, 'x'); }

TEST(ChildLog, RotatedNames) {
  EXPECT_EQ(rotated_log_path("/l/extension-a.log"), fs::path("/l/extension-a.old.log"));
  EXPECT_EQ(rotated_log_path("/l/name"), fs::path("/l/name.old"));
  // A leading dot starts no extension: the stem is all of ".log", so ".old" goes last.
  EXPECT_EQ(rotated_log_path("/l/.log"), fs::path("/l/.log.old"));
}

TEST(ChildLog, MovesAsideOnlyAboveTheLimit) {
  fs::path dir = fresh_dir("rotate");
  fs::create_directories(dir);
  fs::path log = dir / "extension-a.log";
  write_bytes(rotated_log_path(log), 3);
  write_bytes(log, 1'048'576);
  {
    auto opened = open_child_log(log, 1'048'576);
    ASSERT_TRUE(opened.fd.valid());
  }
  EXPECT_EQ(fs::file_size(log), 1'048'576u);  // exactly the limit: appended to
  // One byte over the limit is enough to rotate.
  write_bytes(log, 1'048'577);
  auto opened = open_child_log(log, 1'048'576);
  ASSERT_TRUE(opened.fd.valid());
  EXPECT_EQ(fs::file_size(rotated_log_path(log)), 1'048'577u);  // replaced the older one
  EXPECT_EQ(fs::file_size(log), 0u);
  fs::remove_all(dir);
}

TEST(ChildLog, CreatesMissingFoldersAndReportsFailures) {
  fs::path dir = fresh_dir("create");
  auto opened = open_child_log(dir / "a" / "b" / "x.log", 10);
  EXPECT_TRUE(opened.fd.valid());
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "x.log"));
  write_bytes(dir / "file", 1);
  // A regular file stands where the parent folder should be, so nothing can be opened beneath it.
  auto blocked = open_child_log(dir / "file" / "x.log", 10);
  EXPECT_FALSE(blocked.fd.valid());
  ASSERT_TRUE(blocked.error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace drel::supervise
