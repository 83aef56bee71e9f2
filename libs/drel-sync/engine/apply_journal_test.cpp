#include "drel-sync/engine/apply_journal.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

namespace fs = std::filesystem;

ApplyRecord settled_record() {
  FileMap files;
  files["f.toml"] = Entry{std::string(64, 'a'), std::string(64, 'b'), false, 7, "pc-a", {std::string(64, 'c')}, false};
  files["gone.txt"] = Entry{"", std::string(64, 'd'), true, 8, "pc-b", {}, false};
  return {"pc-a", 12, std::string(32, 'e'), 9, files, std::nullopt};
}

class FileApplyJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "apply-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
};

TEST_F(FileApplyJournalTest, GivesBackEachStageAsWritten) {
  FileApplyJournal journal(folder / "state" / "apply.record");
  auto none = journal.read();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // never written: known to be empty, not unreadable

  ApplyRecord writing = settled_record();
  writing.writing = 13;
  for (const ApplyRecord& record : {writing, settled_record()}) {
    ASSERT_TRUE(journal.write(record));
    auto read = journal.read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, record);
  }
}

TEST_F(FileApplyJournalTest, ADamagedRecordIsAnErrorNotAnEmptyJournal) {
  fs::path path = folder / "apply.record";
  std::string whole = apply_record_to_text(settled_record());
  for (const std::string& damaged : {std::string("nonsense"), whole.substr(0, whole.size() / 2),
                                     std::string("settled\n{}"), "writing x\n" + whole.substr(whole.find('\n') + 1)}) {
    std::ofstream(path, std::ios::trunc) << damaged;
    EXPECT_FALSE(FileApplyJournal(path).read()) << damaged;
  }
}

}  // namespace
}  // namespace drel::sync
