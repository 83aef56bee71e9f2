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
  files["f.toml"] = Entry{ContentHash::from_text(std::string(64, 'a')),
                          ContentHash::from_text(std::string(64, 'b')),
                          false,
                          false,
                          7,
                          "pc-a",
                          {ContentHash::from_text(std::string(64, 'c'))}};
  files["gone.txt"] = Entry{{}, ContentHash::from_text(std::string(64, 'd')), true, false, 8, "pc-b", {}};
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
  // A batch begun from a folder known to hold the record's state says so, and so does one
  // whose beginning is noted.
  ApplyRecord from_known = writing;
  from_known.from_known = true;
  ApplyRecord noted = writing;
  noted.begin_noted = true;
  ApplyRecord known_and_noted = from_known;
  known_and_noted.begin_noted = true;
  for (const ApplyRecord& record : {writing, from_known, noted, known_and_noted, settled_record()}) {
    ASSERT_TRUE(journal.write(record));
    auto read = journal.read();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, record);
  }
}

TEST_F(FileApplyJournalTest, TheHeadAloneMatchesTheWholeRecord) {
  FileApplyJournal journal(folder / "apply.record");
  auto none = journal.read_head();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ApplyRecord writing = settled_record();
  writing.writing = 13;
  ApplyRecord from_known = writing;
  from_known.from_known = true;
  ApplyRecord empty_map = settled_record();
  empty_map.files.clear();
  // Names that hold the members the head is found by must not mislead it.
  ApplyRecord tricky = settled_record();
  tricky.device = "pc-\",\"files\":{";
  tricky.files["x\",\"nonce\":\"" + std::string(32, 'f') + "\"}"] = tricky.files["f.toml"];
  tricky.files["nonce"] = tricky.files["f.toml"];
  for (const ApplyRecord& record : {writing, from_known, settled_record(), empty_map, tricky}) {
    // Read without the map, not by falling back to reading the record whole.
    EXPECT_EQ(apply_record_head_from_text(apply_record_to_text(record)), head_of(record)) << record.device;
    ASSERT_TRUE(journal.write(record));
    auto head = journal.read_head();
    ASSERT_TRUE(head && *head) << record.device;
    EXPECT_EQ(**head, head_of(record));
  }
}

TEST_F(FileApplyJournalTest, ARecordLaidOutOtherwiseIsReadWhole) {
  // Members in another order: still a record, so its head comes from reading it whole.
  ApplyRecord record = settled_record();
  std::string text = "writing 13\n{\"nonce\":\"" + record.nonce + "\",\"prev\":\"\",\"device\":\"pc-a\",\"gen_\":12," +
                     "\"lamport\":9,\"files\":" + files_to_text(record.files) + "}";
  fs::path path = folder / "apply.record";
  std::ofstream(path, std::ios::trunc) << text;
  record.writing = 13;
  EXPECT_FALSE(apply_record_head_from_text(text));
  auto head = FileApplyJournal(path).read_head();
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(**head, head_of(record));
  auto whole = FileApplyJournal(path).read();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, record);
}

// The steps of a batch under way follow the record's map; its head still reads without the
// map, and a damaged list of steps is a damaged record.
TEST_F(FileApplyJournalTest, ABatchUnderWayKeepsItsSteps) {
  FileApplyJournal journal(folder / "apply.record");
  ApplyRecord record = settled_record();
  record.writing = 13;
  ContentHash old_toml = ContentHash::from_text(std::string(64, 'a'));
  ContentHash new_toml = ContentHash::from_text(std::string(64, '1'));
  record.batch = {{BatchStep::Kind::Write, "f.toml", old_toml, new_toml},
                  {BatchStep::Kind::Write, "new \"quoted\"\n.txt", std::nullopt, new_toml},
                  {BatchStep::Kind::Delete, "x.txt", old_toml, std::nullopt},
                  {BatchStep::Kind::Kept, "nonce", new_toml, new_toml}};
  ASSERT_TRUE(journal.write(record));
  auto read = journal.read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, record);
  std::string text = apply_record_to_text(record);
  EXPECT_EQ(apply_record_head_from_text(text), head_of(record));

  fs::path path = folder / "apply.record";
  for (const std::string& steps :
       {std::string("[[\"z\",\"a\",\"\",\"\"]]"), std::string("[[\"w\",\"a\"]]"), std::string("{}")}) {
    std::ofstream(path, std::ios::trunc) << text.substr(0, text.rfind('\n') + 1) + steps;
    EXPECT_FALSE(FileApplyJournal(path).read()) << steps;
  }
}

TEST_F(FileApplyJournalTest, ADamagedRecordIsAnErrorNotAnEmptyJournal) {
  fs::path path = folder / "apply.record";
  std::string whole = apply_record_to_text(settled_record());
  for (const std::string& damaged : {std::string("nonsense"), whole.substr(0, whole.size() / 2),
                                     std::string("settled\n{}"), "writing x\n" + whole.substr(whole.find('\n') + 1),
                                     "writing 3 known later\n" + whole.substr(whole.find('\n') + 1)}) {
    std::ofstream(path, std::ios::trunc) << damaged;
    EXPECT_FALSE(FileApplyJournal(path).read()) << damaged;
    EXPECT_FALSE(FileApplyJournal(path).read_head()) << damaged;
  }
}

// The note of a batch begun lives beside the record and never rewrites it; a note that can't be
// read is as none at all.
TEST_F(FileApplyJournalTest, TheNoteOfABatchBegunIsKeptBesideTheRecord) {
  fs::path path = folder / "apply.record";
  FileApplyJournal journal(path);
  EXPECT_FALSE(journal.began());
  ApplyRecord writing = settled_record();
  writing.writing = 13;
  ASSERT_TRUE(journal.write(writing));
  ASSERT_TRUE(journal.note_began(13));
  EXPECT_EQ(journal.began(), 13u);
  auto read = journal.read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, writing);
  fs::path note = path;
  note += FileApplyJournal::kBeganSuffix;
  for (std::string_view damaged : {"", "13x", "-1", "x"}) {
    std::ofstream(note, std::ios::trunc) << damaged;
    EXPECT_FALSE(journal.began()) << damaged;
  }
}

std::optional<ApplyRecordHead> head_read_in_pieces(std::string_view text, std::size_t piece_size,
                                                   std::size_t longest_kept = std::size_t{64} * 1024) {
  ApplyRecordHeadReader reader(longest_kept);
  for (std::size_t at = 0; at < text.size() && reader.add(text.substr(at, piece_size)); at += piece_size) {
  }
  return reader.finish();
}

// Whatever the pieces, the head read from them is the one the whole text gives, found or not:
// a member split between pieces, or a name that spells one, must not mislead it.
TEST(ApplyRecordHeadReaderTest, PiecesGiveWhatTheWholeTextGives) {
  ApplyRecord tricky = settled_record();
  tricky.device = "pc-\",\"files\":{";
  tricky.files["x\",\"nonce\":\"" + std::string(32, 'f') + "\"}"] = tricky.files["f.toml"];
  ApplyRecord batch = settled_record();
  batch.writing = 13;
  batch.batch = {{BatchStep::Kind::Kept, ",\"nonce\":\"", std::nullopt, std::nullopt}};
  ApplyRecord from_known = batch;
  from_known.from_known = true;
  std::vector<std::string> texts;
  for (const ApplyRecord& record : {settled_record(), tricky, batch, from_known})
    texts.push_back(apply_record_to_text(record));
  const std::string whole = texts.front();
  // Damaged or laid out otherwise: cut anywhere, members missing or in another order.
  for (std::size_t cut = 0; cut < whole.size(); cut += 7) texts.push_back(whole.substr(0, cut));
  texts.push_back("settled\n{\"nonce\":\"" + std::string(32, 'e') + "\",\"files\":{}}");
  texts.push_back("writing 4\n{\"device\":\"pc-a\",\"gen_\":3,\"lamport\":1,\"files\":{}}\n,\"nonce\":\"\"}");
  for (const std::string& text : texts) {
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{10}, std::size_t{64}, text.size() + 1}) {
      EXPECT_EQ(head_read_in_pieces(text, piece), apply_record_head_from_text(text)) << text << " / " << piece;
    }
  }
}

// The map, however large, is not kept: a reader allowed to keep less than it still reads the head.
TEST(ApplyRecordHeadReaderTest, KeepsNoneOfTheMap) {
  ApplyRecord record = settled_record();
  for (int i = 0; i < 200; ++i) record.files["data/file" + std::to_string(i) + ".txt"] = record.files["f.toml"];
  const std::string text = apply_record_to_text(record);
  ASSERT_GT(text.size(), 20000u);
  EXPECT_EQ(head_read_in_pieces(text, 100, 200), head_of(record));
  // A part longer than it may keep: none, for the caller to read the text whole.
  std::string long_prev = text;
  long_prev.replace(long_prev.rfind("\"prev\":\"\"") + 8, 0, std::string(300, 'p'));
  EXPECT_TRUE(apply_record_head_from_text(long_prev));
  EXPECT_FALSE(head_read_in_pieces(long_prev, 100, 200));
}

TEST_F(FileApplyJournalTest, ALargeRecordsHeadIsReadInPieces) {
  FileApplyJournal journal(folder / "apply.record");
  ApplyRecord record = settled_record();
  record.writing = 40;
  for (int i = 0; i < 3000; ++i) record.files["data/d" + std::to_string(i) + ".txt"] = record.files["f.toml"];
  record.batch = {{BatchStep::Kind::Write, "data/d1.txt", std::nullopt, std::nullopt}};
  ASSERT_TRUE(journal.write(record));
  auto head = journal.read_head();
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(**head, head_of(record));
}

}  // namespace
}  // namespace drel::sync
