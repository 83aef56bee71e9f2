// A round killed after its manifest went out leaves the record of what its batch was to do,
// written before the manifest: the next round learns from it, and from the folder, which of
// the lost round's versions the folder received, and goes on from there as a complete round
// would. A file this device made and published is one the folder held; its user's later
// deletion of it is a deletion, not a file never seen.
#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "drel-sync/content_hash.h"
#include "drel-sync/engine/lineage.h"
#include "drel-utils/bytes.h"
#include "three_devices.h"

namespace drel::test {
namespace {

class KilledRoundRecordTest : public ThreeDevicesTest {
 protected:
  // A round killed after its manifest went out and before its state was saved: right before
  // its batch began, or after the folder took it and before the record said so.
  void killed_after_manifest(Device& device, bool batch_taken) {
    if (batch_taken)
      killed_after_batch(device);
    else
      killed_before_batch(device);
  }
};

class KilledRoundDeletions : public KilledRoundRecordTest, public ::testing::WithParamInterface<bool> {};

// a makes a file and publishes it in a round that dies; b takes the file in. a's user then
// deletes it: the deletion goes out and the file is gone everywhere.
TEST_P(KilledRoundDeletions, AFileMadeAndDeletedStaysDeleted) {
  sync_ok(a);
  a.folder.set("n.txt", "made on a");
  a.folder.set("f.toml", "k = 1\n");
  killed_after_manifest(a, GetParam());
  sync_ok(b);
  ASSERT_EQ(b.folder.content("n.txt"), "made on a");
  a.folder.remove("n.txt");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    EXPECT_FALSE(device->folder.content("n.txt")) << device->id();
    EXPECT_EQ(device->folder.content("f.toml"), "k = 1\n") << device->id();
  }
}

// The same with a file renamed: the name it had is gone everywhere, the new one stays.
TEST_P(KilledRoundDeletions, AFileMadeAndRenamedLeavesNoOldName) {
  sync_ok(a);
  a.folder.set("n.txt", "made on a");
  killed_after_manifest(a, GetParam());
  sync_ok(b);
  a.folder.remove("n.txt");
  a.folder.set("m.txt", "made on a");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    EXPECT_FALSE(device->folder.content("n.txt")) << device->id();
    EXPECT_EQ(device->folder.content("m.txt"), "made on a") << device->id();
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledRoundDeletions, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterTheBatch" : "BeforeTheBatch"; });

// a's round downloads two of b's files and dies once the folder took them, before its record
// said so; a's user deletes the first. The second, still as written, shows that the batch got
// past the first: the deletion goes out instead of the file coming back.
TEST_F(KilledRoundRecordTest, ADownloadTheFolderShowsTakenStaysDeleted) {
  b.folder.set("m1.txt", "one");
  b.folder.set("m2.txt", "two");
  sync_ok(b);
  killed_after_batch(a);
  ASSERT_EQ(a.folder.content("m1.txt"), "one");
  a.folder.remove("m1.txt");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) {
    EXPECT_FALSE(device->folder.content("m1.txt")) << device->id();
    EXPECT_EQ(device->folder.content("m2.txt"), "two") << device->id();
  }
}

// c merges its own file with b's in a round that dies once the folder took the merge (and a
// download after it, still as written), before its record said so. a takes the merge and
// changes b's key; c's user writes back b's first version exactly, which the merge was made
// from. The merge is still what c's file descends from: a's newer value of b's key stays, and
// c's removal of its own key stands.
TEST_F(KilledRoundRecordTest, AnOlderContentWrittenBackAfterALostMergeKeepsTheNewerValue) {
  b.folder.set("f.toml", "b = 1\n");
  b.folder.set("g.txt", "g");
  sync_ok(b);
  c.folder.set("f.toml", "c = 1\n");
  killed_after_batch(c);
  ASSERT_EQ(c.folder.content("f.toml"), "b = 1\nc = 1");
  sync_ok(a);
  a.folder.set("f.toml", "b = 2\nc = 1\n");
  sync_ok(a);
  c.folder.set("f.toml", "b = 1\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&c, &a, &b}) sync_ok(*device);
  }
  expect_everywhere("b = 2");
}

// b takes c's rename of m.txt to n.txt (and c's new z.txt) in a round that dies once the folder
// took its batch, before its record said so; b's user renames n.txt back. The folder then reads
// as a batch that wrote n.txt (z.txt, written after it, is there) but never deleted m.txt, whose
// old bytes stand there again: the moved bytes must not be deleted under either name.
TEST_F(KilledRoundRecordTest, BytesRenamedBackAfterALostRenameSurvive) {
  c.folder.set("m.txt", "moved");
  for (Device* device : {&c, &b}) sync_ok(*device);
  c.folder.remove("m.txt");
  c.folder.set("n.txt", "moved");
  c.folder.set("z.txt", "z");
  sync_ok(c);
  killed_after_batch(b);
  ASSERT_EQ(b.folder.content("n.txt"), "moved");
  ASSERT_FALSE(b.folder.content("m.txt"));
  b.folder.remove("n.txt");
  b.folder.set("m.txt", "moved");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &c}) sync_ok(*device);
  }
  for (Device* device : {&b, &c}) {
    const auto files = device->folder.files();
    EXPECT_TRUE(std::ranges::any_of(files, [](const auto& file) { return file.second == "moved"; }))
        << device->id() << " lost the moved bytes";
  }
}

// b merges its own new file with a's in a round that dies right after publishing, before its
// batch began; c takes the merge in and adds a key, a deletes the file, and b's user edits the
// file b's folder still holds. The merge named b's first content as one it took in, and b's
// edit is made from that content: its version says so, and b's newer value of its key outlives
// a's deletion and c's merge. Were b's file one with no history, c's merge would meet it with
// nothing to tell which value of b's key is the newer, and could keep the older one.
TEST_F(KilledRoundRecordTest, AnEditOfTheContentALostMergeTookInDescendsFromIt) {
  b.folder.set("g.txt", "g");
  sync_ok(b);
  a.folder.set("f.toml", "a = 1\n");
  sync_ok(a);
  b.folder.set("f.toml", "b = 1\n");
  killed_before_batch(b);
  ASSERT_EQ(b.folder.content("f.toml"), "b = 1\n");
  // A merge with b's edit may need that content as its base: it went up before the manifest.
  EXPECT_TRUE(store.peek(blob_key_of("b = 1\n")));
  sync_ok(c);
  ASSERT_EQ(c.folder.content("f.toml"), "a = 1\nb = 1");
  c.folder.set("f.toml", "a = 1\nb = 1\nc = 1\n");
  sync_ok(a);
  a.folder.remove("f.toml");
  sync_ok(a);
  b.folder.set("f.toml", "b = 2\n");
  sync_ok(b);
  const sync::History line = sync::lineage_through(b.state.files.at("f.toml"));
  EXPECT_NE(std::ranges::find(line, sync::ContentHash::of(utils::as_bytes("b = 1\n"))), line.end());
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&c, &a, &b}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    std::string held = device->folder.content("f.toml").value_or("");
    EXPECT_NE(held.find("b = 2"), std::string::npos) << device->id() << " holds " << held;
    EXPECT_EQ(held.find("b = 1"), std::string::npos) << device->id() << " holds " << held;
  }
}

// Two rounds in a row die after their manifests: the first before its batch began, the second
// once the folder took its batch. The first's record, read by the second, shows the folder
// never took its versions; the second's shows the folder took its own. The next round goes on
// from the second publication, and a's newer value is no conflict.
TEST_F(KilledRoundRecordTest, TwoKilledRoundsInARowLeaveNoDoubt) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 2\nb = 1\n");
  sync_ok(a);
  b.folder.set("f.toml", "a = 1\nb = 2\n");
  killed_before_batch(b);
  ASSERT_EQ(b.folder.content("f.toml"), "a = 1\nb = 2\n");
  killed_after_batch(b);
  ASSERT_EQ(b.folder.content("f.toml"), "a = 2\nb = 2");
  b.folder.set("f.toml", "a = 2\nb = 3\n");
  a.folder.set("f.toml", "a = 3\nb = 2\n");
  sync_ok(a);
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) {
    EXPECT_EQ(device->folder.content("f.toml"), "a = 3\nb = 3") << device->id();
    EXPECT_TRUE(device->folder.files().size() == 1) << device->id() << ": a copy was kept";
  }
}

// A second file of b's, made with bytes a's user can make alone: an empty dictionary, or the
// bytes of a file a already holds.
struct BytesAtHand {
  const char* name;
  std::string path;
  std::string content;

  friend void PrintTo(const BytesAtHand& made, std::ostream* out) { *out << made.name; }
};

class KilledRoundBytesAtHand : public KilledRoundRecordTest, public ::testing::WithParamInterface<BytesAtHand> {};

// b makes n.txt and the second file; a's round publishes both and dies inside its batch, which
// the folder refused. a's user then makes the second file byte for byte as the batch would
// have. Those bytes don't show that the batch got past n.txt: a's folder never held it, and
// it stays everywhere rather than going out as a's deletion.
TEST_P(KilledRoundBytesAtHand, AFileTheFolderNeverHeldIsNotDeleted) {
  const BytesAtHand& made = GetParam();
  a.folder.set("held.txt", "held bytes");
  sync_ok(a);
  sync_ok(b);
  b.folder.set("n.txt", "made on b");
  b.folder.set(made.path, made.content);
  sync_ok(b);
  killed_inside_batch(a);
  ASSERT_FALSE(a.folder.content("n.txt"));
  a.folder.set(made.path, made.content);
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    EXPECT_EQ(device->folder.content("n.txt"), "made on b") << device->id();
    EXPECT_EQ(device->folder.content(made.path), made.content) << device->id();
  }
}

INSTANTIATE_TEST_SUITE_P(Made, KilledRoundBytesAtHand,
                         ::testing::Values(BytesAtHand{"AnEmptyDictionary", "rows.dict.yaml", ""},
                                           BytesAtHand{"ACopyOfAHeldFile", "x.txt", "held bytes"}),
                         [](const auto& info) { return std::string(info.param.name); });

// How c's settings file came to the round that dies: new to c (downloaded), or made on c
// too (merged); and what c's user then does to the text file the batch wrote before it.
struct StaleKeyCase {
  const char* name;
  bool edited_before = false;
  const char* text_after = nullptr;
};

void PrintTo(const StaleKeyCase& param, std::ostream* out) { *out << param.name; }

class KilledRoundStaleKey : public KilledRoundRecordTest, public ::testing::WithParamInterface<StaleKeyCase> {};

// c's round takes a's new text and a's settings file into the folder and dies before its
// record says so. c's user then puts back the text file's old bytes (which read as a batch
// that never got that far) or writes something else, and adds a key of c's own; meanwhile a
// sets its key again and again. c never changed a's key: a's newest value stays everywhere,
// beside c's key, however far back the value c's file holds lies in a's line.
TEST_P(KilledRoundStaleKey, AKeyTheDeviceNeverChangedTakesTheNewestValue) {
  const StaleKeyCase& param = GetParam();
  a.folder.set("a.txt", "one");
  sync_ok(a);
  sync_ok(c);
  if (param.edited_before) c.folder.set("f.toml", "c = 0\n");
  a.folder.set("a.txt", "two");
  a.folder.set("f.toml", "a = 1\n");
  sync_ok(a);
  killed_after_batch(c);
  ASSERT_EQ(c.folder.content("a.txt"), "two");
  ASSERT_NE(c.folder.content("f.toml").value_or("").find("a = 1"), std::string::npos);
  c.folder.set("a.txt", param.text_after);
  c.folder.set("f.toml", "a = 1\nc = 1\n");
  for (int value = 2; value <= 9; ++value) {
    a.folder.set("f.toml", "a = " + std::to_string(value) + "\n");
    sync_ok(a);
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&c, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &c}) {
    std::string held = device->folder.content("f.toml").value_or("");
    EXPECT_NE(held.find("a = 9"), std::string::npos) << device->id() << " holds " << held;
    EXPECT_NE(held.find("c = 1"), std::string::npos) << device->id() << " holds " << held;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledRoundStaleKey,
                         ::testing::Values(StaleKeyCase{"DownloadedOldTextPutBack", false, "one"},
                                           StaleKeyCase{"MergedOldTextPutBack", true, "one"},
                                           StaleKeyCase{"DownloadedTextEdited", false, "three"},
                                           StaleKeyCase{"MergedTextEdited", true, "three"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drel::test
