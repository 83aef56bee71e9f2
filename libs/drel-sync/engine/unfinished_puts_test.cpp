/*
 * Checks the file-backed note in a fresh temporary folder for each test: a missing file, a write
 * and read back, clearing, and damaged texts that must give an error.
 */
#include "drel-sync/engine/unfinished_puts.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

namespace fs = std::filesystem;

class FileUnfinishedPutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's in place, so `pattern` is the folder's path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "unfinished-puts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
};

TEST_F(FileUnfinishedPutsTest, NoFileIsNothingNotedAndANoteComesBackAsWritten) {
  // The "state" folder does not exist yet, so the write below also has to make it.
  FileUnfinishedPuts note(folder / "state" / "blob-puts");
  auto none = note.read();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const NotedPuts hashes{ContentHash::from_text(std::string(64, 'a')), ContentHash::from_text(std::string(64, 'b'))};
  ASSERT_TRUE(note.write(hashes));
  // A second object reads the note, which shows that it comes from the file and not from memory.
  EXPECT_EQ(FileUnfinishedPuts(folder / "state" / "blob-puts").read(), hashes);
  ASSERT_TRUE(note.write({}));
  auto cleared = note.read();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
}

// A damaged note is an error, never an empty note: the round then trusts no blob it finds.
TEST_F(FileUnfinishedPutsTest, ADamagedNoteIsAnError) {
  const fs::path path = folder / "blob-puts";
  const std::string line = std::string(64, 'c') + "\n";
  // In turn: a line cut short, an empty line at the end, an empty line at the start, and a whole
  // line followed by a cut one.
  for (const std::string& damaged : {line.substr(0, 40), line + "\n", "\n" + line, line + line.substr(0, 10)}) {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before it is read.
    std::ofstream(path, std::ios::trunc) << damaged;
    EXPECT_FALSE(FileUnfinishedPuts(path).read()) << damaged;
  }
}

}  // namespace
}  // namespace drel::sync
