// Rounds that stop part way (the service killed before saving its state, the folder refusing
// the batch after the manifest went out) must not make a device forget what its files descend
// from: a merge that starts from too old a version takes a value the file merely kept from
// before for a change of its own, and reverts another device's newer one on every device.
#include <gtest/gtest.h>

#include "drel-sync/engine/collect.h"
#include "three_devices.h"

namespace drel::test {
namespace {

class LostHistoryTest : public ThreeDevicesTest {
 protected:
  static void rename_file(Device& device, const std::string& from, const std::string& to) {
    auto content = device.folder.content(from);
    ASSERT_TRUE(content) << device.id() << " " << from;
    device.folder.remove(from);
    device.folder.set(to, *content);
  }

  // After "first" was renamed from t.txt to u.txt and back while a new "second" was made under
  // t.txt: every device holds one of them there and no u.txt, and the two devices whose files
  // met hold the other beside it (copies stay where they were made).
  void expect_renamed_back_beside_new() {
    const auto held = a.folder.content("t.txt");
    ASSERT_TRUE(held);
    const std::string other = *held == "first\n" ? "second\n" : "first\n";
    for (Device* device : {&a, &b, &c}) {
      EXPECT_EQ(device->folder.content("t.txt"), held) << device->id();
      EXPECT_FALSE(device->folder.content("u.txt")) << device->id();
    }
    for (Device* device : {&a, &c}) EXPECT_TRUE(holds_copy_of(*device, "t.txt", other)) << device->id();
  }
};

// b's folder holds c's version, written by a round that lost its state; the next round's
// download of a newer one is refused by the folder after publishing. b's later edit still
// descends from c's version, so c's next change of its own key is no conflict.
TEST_F(LostHistoryTest, ARefusedWriteKeepsWhatTheFileDescendsFrom) {
  a.folder.set("f.toml", "a = 1\nb = 1\nc = 1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  c.folder.set("f.toml", "a = 1\nb = 1\nc = 2\n");
  sync_ok(c);
  sync_and_lose_state(b);
  ASSERT_EQ(b.folder.content("f.toml"), "a = 1\nb = 1\nc = 2\n");
  sync_ok(a);
  a.folder.set("f.toml", "a = 2\nb = 1\nc = 2\n");
  sync_ok(a);
  b.folder.fail_next_apply("[稍后重试]核心改动了文件");
  ASSERT_FALSE(b.sync(store, kNow));
  b.folder.set("f.toml", "a = 1\nb = 2\nc = 2\n");
  sync_ok(c);
  c.folder.set("f.toml", "a = 2\nb = 1\nc = 3\n");
  sync_ok(c);
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &c, &a}) sync_ok(*device);
  }
  expect_everywhere("a = 2\nb = 2\nc = 3");
}

// c deletes its file, but the round that published the deletion loses its state; a, having
// seen the deletion, creates the file anew, and c takes that in over its deletion. b still
// holds c's old file and edits it: c's later value must win over the one c deleted.
TEST_F(LostHistoryTest, ADownloadOverALocalDeletionRemembersTheDeletedVersion) {
  c.folder.set("f.toml", "c = 1\n");
  sync_ok(c);
  sync_ok(b);
  c.folder.remove("f.toml");
  sync_and_lose_state(c);
  sync_ok(a);
  a.folder.set("f.toml", "a = 1\n");
  sync_ok(a);
  sync_ok(c);
  ASSERT_EQ(c.folder.content("f.toml"), "a = 1\n");
  c.folder.set("f.toml", "a = 1\nc = 2\n");
  sync_ok(c);
  b.folder.set("f.toml", "c = 1\nb = 1\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &c, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    auto text = device->folder.content("f.toml");
    ASSERT_TRUE(text) << device->id();
    EXPECT_NE(text->find("c = 2"), std::string::npos) << device->id() << ": " << *text;
    EXPECT_NE(text->find("b = 1"), std::string::npos) << device->id() << ": " << *text;
    EXPECT_EQ(text->find("c = 1"), std::string::npos) << device->id() << ": " << *text;
  }
}

// a's round merged c's change and published, but the service died before the batch began;
// a edits the file again, and that edit outlives b's deletion. The edit is made from what a's
// folder held, yet c holds a's lost merge: a's new value must win over the merged one there.
TEST_F(LostHistoryTest, AnEditAfterAKillBeforeTheBatchCarriesTheLostMerge) {
  a.folder.set("f.toml", "a = 1\nc = 1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  c.folder.set("f.toml", "a = 1\nc = 2\n");
  sync_ok(c);
  a.folder.set("f.toml", "a = 2\nc = 1\n");
  killed_before_batch(a);
  sync_ok(c);
  ASSERT_EQ(c.folder.content("f.toml"), "a = 2\nc = 2");
  sync_ok(b);
  b.folder.remove("f.toml");
  sync_ok(b);
  a.folder.set("f.toml", "a = 3\nc = 1\n");
  c.folder.set("f.toml", "a = 2\nc = 3\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &c, &b}) sync_ok(*device);
  }
  expect_everywhere("a = 3\nc = 3");
}

// b's edit can't be merged with a's newer version: the version both come from was collected,
// and b no longer holds it either.
// b keeping the file and claiming to have taken a's version in would undo a's change on
// every device (and a later merge would take b's older values for changes of b's own), so a's
// version takes the file and b's edit is kept beside it.
TEST_F(LostHistoryTest, AnUnmergeableEditIsKeptBesideTheNewerVersion) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  sync_ok(b);
  b.folder.set("f.toml", "a = 1\nb = 2\n");
  a.folder.set("f.toml", "a = 2\nb = 1\n");
  sync_ok(a);
  store.erase(blob_key_of("a = 1\nb = 1\n"));
  b.kept_bases.files().clear();  // nor does b still hold it
  sync_ok(b);
  sync_ok(a);
  for (Device* device : {&a, &b}) EXPECT_EQ(device->folder.content("f.toml"), "a = 2\nb = 1\n") << device->id();
  EXPECT_TRUE(holds_copy_of(b, "f.toml", "a = 1\nb = 2\n"));
}

// The same when the edit may or may not descend from a's version, taken by a round of b
// that died inside its batch, and the version b's file certainly comes from was collected.
TEST_F(LostHistoryTest, AnEditAfterAKillThatCannotBeRebasedIsKeptBeside) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 2\nb = 1\n");
  sync_ok(a);
  killed_inside_batch(b);
  b.folder.set("f.toml", "a = 1\nb = 2\n");
  store.erase(blob_key_of("a = 1\nb = 1\n"));
  b.kept_bases.files().clear();  // nor does b still hold it
  sync_ok(b);
  sync_ok(a);
  for (Device* device : {&a, &b}) EXPECT_EQ(device->folder.content("f.toml"), "a = 2\nb = 1\n") << device->id();
  EXPECT_TRUE(holds_copy_of(b, "f.toml", "a = 1\nb = 2\n"));
}

// b's round publishes its edit as it stands and dies before its batch begins; b then
// changes the value again and removes a key the lost round had published. The file comes
// from what that round read and published, so the removed key stays removed and nothing
// is reported as a conflict.
TEST_F(LostHistoryTest, AnEditAfterALostUploadStartsFromWhatThatRoundPublished) {
  b.folder.set("f.toml", "a = 1\n");
  sync_ok(b);
  b.folder.set("f.toml", "a = 2\nb = 1\n");
  killed_before_batch(b);
  b.folder.set("f.toml", "a = 3\n");
  auto outcome = b.sync(store, kNow);
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  EXPECT_TRUE(outcome->conflicts.empty());
  for (Device* device : {&a, &c, &b}) sync_ok(*device);
  for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->folder.content("f.toml"), "a = 3\n") << device->id();
}

// a's rounds merge a's edit over b's deletion of the file, which retires c's key that a never
// changed: the folder refuses the first batch, the second round dies before its batch begins.
// c's concurrent change of that key outlives the deletion. a edits its file, which still holds
// the old value, and a third round takes c's change in and is refused. The lost merge is no
// content the folder held: the old value is no change of a's and must not win over c's.
TEST_F(LostHistoryTest, AnEditAfterALostMergeOverADeletionKeepsTheOtherDevicesNewerValue) {
  a.folder.set("f.toml", "a = 1\nc = 1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  c.folder.set("f.toml", "a = 1\nc = 2\n");
  a.folder.set("f.toml", "a = 2\nc = 1\n");
  b.folder.remove("f.toml");
  sync_ok(b);
  a.folder.fail_next_apply("[稍后重试]核心改动了文件");
  ASSERT_FALSE(a.sync(store, kNow));
  a.folder.clear_apply_failure();
  killed_before_batch(a);
  sync_ok(c);
  ASSERT_EQ(c.folder.content("f.toml"), "a = 2\nc = 2");
  a.folder.set("f.toml", "a = 3\nc = 1\n");
  a.folder.fail_next_apply("[稍后重试]核心改动了文件");
  ASSERT_FALSE(a.sync(store, kNow));
  a.folder.clear_apply_failure();
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  expect_everywhere("a = 3\nc = 2");
}

// b's edit was merged with a's change by two rounds in a row whose batches the folder
// refused and whose state was lost; b edits the file again, and a collection runs before
// b's next round. b's saved version, the base that rebases the file on the lost merge, is
// named only by the publication of b's saved state: it must outlive the two lost ones and
// the collection, so both changes of b's key reach every device, none left in a copy.
TEST_F(LostHistoryTest, TheVersionBeforeTwoLostRoundsOutlivesACollection) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 2\nb = 1\n");
  sync_ok(a);
  a.folder.set("n.txt", "x");
  sync_ok(a);
  b.folder.set("f.toml", "a = 1\nb = 2\n");
  for (int lost = 0; lost < 2; ++lost) killed_inside_batch(b);
  b.folder.set("f.toml", "a = 1\nb = 3\n");
  constexpr std::uint64_t kDay = 86400;
  ASSERT_TRUE(sync::collect_blob_garbage(store, test_key(1), kNow + 8 * kDay, 7 * kDay));
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) {
    std::string text = device->folder.content("f.toml").value_or("");
    EXPECT_NE(text.find("a = 2"), std::string::npos) << device->id() << ": " << text;
    EXPECT_NE(text.find("b = 3"), std::string::npos) << device->id() << ": " << text;
  }
  EXPECT_FALSE(holds_copy_of(b, "f.toml", "a = 1\nb = 3\n"));
}

// b's round took a's version into the folder and died before its record said so; b edits
// the file. A second round then merges a's next version and dies before its batch begins;
// b edits again. The folder may hold the first round's version but never the second's, and
// b's file must take both in without its older value of a's key passing for a change of b's.
TEST_F(LostHistoryTest, TwoLostRoundsInARowKeepTheNewerValues) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 2\nb = 1\n");
  sync_ok(a);
  sync::RoundState saved = b.state;
  b.journal.fail_write("killed", 1);
  sync_and_lose_state(b);
  b.state = saved;
  ASSERT_EQ(b.folder.content("f.toml"), "a = 2\nb = 1\n");
  b.folder.set("f.toml", "a = 2\nb = 2\n");
  a.folder.set("f.toml", "a = 3\nb = 1\n");
  sync_ok(a);
  b.journal.fail_began("killed");
  ASSERT_FALSE(b.sync(store, kNow));
  b.journal.clear_failure();
  b.state = saved;
  b.folder.set("f.toml", "a = 2\nb = 3\n");
  a.folder.set("f.toml", "a = 4\nb = 1\n");
  sync_ok(a);
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) EXPECT_EQ(device->folder.content("f.toml"), "a = 4\nb = 3") << device->id();
}

// The same first lost round, then a round whose batch the folder refuses: b's file, which
// held a's version before b edited it, keeps that history when the state is saved.
TEST_F(LostHistoryTest, ARefusedBatchAfterALostRoundKeepsWhatTheFileHolds) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 2\nb = 1\n");
  sync_ok(a);
  killed_after_batch(b);
  b.folder.set("f.toml", "a = 2\nb = 2\n");
  a.folder.set("f.toml", "a = 3\nb = 1\n");
  sync_ok(a);
  b.folder.fail_next_apply("[稍后重试]核心改动了文件");
  ASSERT_FALSE(b.sync(store, kNow));
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) EXPECT_EQ(device->folder.content("f.toml"), "a = 3\nb = 2") << device->id();
}

// c's folder holds "one", published by a round of c that lost its state (c's own edit, or
// b's version that round wrote). b then replaces it with "two"; c's next round publishes
// "two" and loses its state too, before its batch began or with its batch refused. c's file
// still holds "one", which "two" was made from: no edit of c's, so "two" takes it. (Taken for
// an edit, "one" would keep the file and set "two" aside, and come back over it on b.)
TEST_F(LostHistoryTest, AFileAnEarlierLostRoundPublishedIsNoEditAfterALaterLostRound) {
  struct Row {
    std::string path;
    bool written_by_c;  // else downloaded from b by the first lost round
    bool refused;       // else the second round dies before its batch
  };
  for (const Row& row : {Row{"n1.txt", false, true}, Row{"n2.txt", true, false}, Row{"f1.toml", false, true},
                         Row{"f2.toml", true, false}}) {
    const std::string& path = row.path;
    SCOPED_TRACE(path);
    auto text = [&](const char* value) { return "k = '" + path + " " + value + "'\n"; };
    a.folder.set(path, text("zero"));
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
    if (row.written_by_c) {
      c.folder.set(path, text("one"));
      killed_after_batch(c);
      sync_ok(b);
    } else {
      b.folder.set(path, text("one"));
      sync_ok(b);
      killed_after_batch(c);
    }
    ASSERT_EQ(c.folder.content(path), text("one"));
    b.folder.set(path, text("two"));
    sync_ok(b);
    if (row.refused) {
      c.folder.fail_next_apply("[稍后重试]核心改动了文件");
      ASSERT_FALSE(c.sync(store, kNow));
      c.folder.clear_apply_failure();
    } else {
      killed_before_batch(c);
    }
    ASSERT_EQ(c.folder.content(path), text("one"));
    auto outcome = c.sync(store, kNow);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->conflicts.empty());
    for (int pass = 0; pass < 2; ++pass) {
      for (Device* device : {&a, &b, &c}) sync_ok(*device);
    }
    for (Device* device : {&a, &b, &c}) {
      EXPECT_EQ(device->folder.content(path), text("two")) << device->id();
      EXPECT_FALSE(holds_copy_of(*device, path, text("one"))) << device->id();
    }
  }
}

// As above, but b's edit also drops a key that a's version added, so b's file can't be
// rebased in place on the lost version. The refused round must not let b forget that its
// folder may hold that version: the next round would merge a's later change of y from the
// version before it and keep b's older y.
TEST_F(LostHistoryTest, ARefusedBatchDoesNotSettleAnEarlierLostRound) {
  a.folder.set("f.toml", "a = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 1\nx = 1\ny = 1\n");
  sync_ok(a);
  killed_after_batch(b);
  ASSERT_EQ(b.folder.content("f.toml"), "a = 1\nx = 1\ny = 1\n");
  b.folder.set("f.toml", "a = 1\ny = 1\nb = 1\n");
  a.folder.set("f.toml", "a = 1\nx = 1\ny = 2\n");
  sync_ok(a);
  b.folder.fail_next_apply("[稍后重试]核心改动了文件");
  ASSERT_FALSE(b.sync(store, kNow));
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) {
    auto content = device->folder.content("f.toml");
    ASSERT_TRUE(content) << device->id();
    for (const char* value : {"y = 2", "b = 1"})
      EXPECT_NE(content->find(value), std::string::npos) << device->id() << " lost " << value << ": " << *content;
  }
}

// b's first round merged its own file with a's and published, then died before its batch
// began; a deletes the merge, and b edits the file it had, which outlives the deletion. c
// still holds the merge and edits its own key. b's file shares no version with the merge,
// but is made from what the lost round read: published alone, c's merge could not tell b's
// new value from the older one and kept c's.
TEST_F(LostHistoryTest, AnEditAfterALostFirstRoundCarriesTheLostMerge) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  b.folder.set("f.toml", "b = 2\nc = 2\n");
  killed_before_batch(b);
  sync_ok(c);
  sync_ok(a);
  ASSERT_EQ(a.folder.content("f.toml"), "a = 1\nb = 2\nc = 2");
  a.folder.remove("f.toml");
  sync_ok(a);
  b.folder.set("f.toml", "b = 3\nc = 2\n");
  sync_ok(b);
  c.folder.set("f.toml", "a = 1\nb = 2\nc = 5\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&c, &b, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    auto text = device->folder.content("f.toml");
    ASSERT_TRUE(text) << device->id();
    EXPECT_NE(text->find("b = 3"), std::string::npos) << device->id() << ": " << *text;
    EXPECT_NE(text->find("c = 5"), std::string::npos) << device->id() << ": " << *text;
  }
}

// b's first round publishes before b has the file and dies before its batch; the next one
// merges b's new file with a's and dies after its batch, so the folder holds the merge, which
// b edits after a changed it too. The edit shares no version with the merge but is made from
// it: merged with a's change without a base, b's older value of a's key would win.
TEST_F(LostHistoryTest, AnEditOfALostFirstMergeCarriesIt) {
  b.folder.set("g.txt", "g");
  killed_before_batch(b);
  b.folder.set("f.toml", "b = 2\nc = 2\n");
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  b.journal.fail_write("killed", 1);
  sync_and_lose_state(b);
  std::string merged = b.folder.content("f.toml").value_or("");
  ASSERT_NE(merged.find("b = 2"), std::string::npos) << merged;
  sync_ok(a);
  ASSERT_EQ(a.folder.content("f.toml"), merged);
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  a.folder.set("f.toml", replaced(merged, "a = 1", "a = 4"));
  sync_ok(a);
  b.folder.set("f.toml", replaced(merged, "b = 2", "b = 3"));
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) {
    std::string text = device->folder.content("f.toml").value_or("");
    for (const char* value : {"a = 4", "b = 3", "c = 2"})
      EXPECT_NE(text.find(value), std::string::npos) << device->id() << " lost " << value << ":\n" << text;
  }
}

// b's round takes a's version into the folder and dies before its record says so; two more
// rounds publish a's next version and die inside their batches, the last of them after the
// first lost publication would count as old. b then edits the file it holds: the edit still
// descends from the version the first lost round wrote, so a's newer value is no conflict.
TEST_F(LostHistoryTest, ThreeLostRoundsInARowStillKnowWhatTheFolderTook) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 2\nb = 1\n");
  sync_ok(a);
  sync::RoundState saved = b.state;
  b.journal.fail_write("killed", 1);
  sync_and_lose_state(b);
  b.state = saved;
  ASSERT_EQ(b.folder.content("f.toml"), "a = 2\nb = 1\n");
  a.folder.set("f.toml", "a = 3\nb = 1\n");
  sync_ok(a);
  for (int lost = 0; lost < 2; ++lost) {
    b.folder.fail_next_apply("killed");
    b.journal.fail_write("killed", 1);
    ASSERT_FALSE(b.sync(store, kNow));
    b.folder.clear_apply_failure();
    b.journal.clear_failure();
    b.state = saved;
  }
  ASSERT_EQ(b.folder.content("f.toml"), "a = 2\nb = 1\n");
  b.folder.set("f.toml", "a = 2\nb = 2\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) EXPECT_EQ(device->folder.content("f.toml"), "a = 3\nb = 2") << device->id();
}

// c moves x out of t.txt in a round that dies before its batch, so its state still holds x as
// t.txt's version; b moves x back into t.txt, and c, unaware, writes a new t.txt. Both are new
// files made after the move: b's x must not pass for the version c's file was made from, and
// must outlive c's file beside it. b learns of the move from its own saved deletion or, never
// having had the file, from c's published one.
// b's round merges a's new weight of row 甲 with b's own change of row 乙, publishes, takes
// the merge into the folder and dies before its record says so. b then lowers 甲's weight
// in that file, while a deletes row 丙. The folder may or may not hold the lost merge, so
// b's next round rebases the file on it from the version both certainly come from, where
// 甲 reads as changed on both sides. Had the folder not taken the merge, b's edit would
// still be concurrent with it; either way the file's weight is the newer one and must win,
// not the lost merge's higher weight.
TEST_F(LostHistoryTest, AnEditAfterAKillInsideTheBatchKeepsItsLowerWeight) {
  const std::string path = "rows.dict.yaml";
  a.folder.set(path, "甲\tjia\t10\n乙\tyi\t1\n丙\tbing\t1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  a.folder.set(path, "甲\tjia\t500\n乙\tyi\t1\n丙\tbing\t1\n");
  sync_ok(a);
  b.folder.set(path, "甲\tjia\t10\n乙\tyi\t2\n丙\tbing\t1\n");
  killed_after_batch(b);
  ASSERT_EQ(b.folder.content(path), "甲\tjia\t500\n乙\tyi\t2\n丙\tbing\t1\n");
  b.folder.set(path, "甲\tjia\t300\n乙\tyi\t2\n丙\tbing\t1\n");
  a.folder.set(path, "甲\tjia\t500\n乙\tyi\t1\n");
  sync_ok(a);
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &c, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c})
    EXPECT_EQ(device->folder.content(path), "甲\tjia\t300\n乙\tyi\t2\n") << device->id();
}

// b's round takes a's new file into the folder and dies before its record says so, so b has
// nothing of the file saved; b then changes a's value and adds one of its own. The file can
// only have come from that round (or been made anew by b): either way b's values are the
// newer ones, and neither may end up only in a copy on b with a's older value in the file.
TEST_F(LostHistoryTest, AnEditOfAFileALostRoundBroughtKeepsItsValues) {
  struct Case {
    const char* path;
    const char* first;
    const char* edited;
  };
  const Case cases[] = {
      {"f.toml", "a = 1\nb = 1\n", "a = 1\nb = 2\nc = 2\n"},
      {"rows.dict.yaml", "甲\tjia\t10\n乙\tyi\t5\n", "甲\tjia\t10\n乙\tyi\t2\n丙\tbing\t2\n"},
  };
  for (const Case& c : cases) {
    a.folder.set(c.path, c.first);
    sync_ok(a);
    killed_after_batch(b);
    ASSERT_EQ(b.folder.content(c.path), c.first);
    b.folder.set(c.path, c.edited);
    for (int pass = 0; pass < 2; ++pass) {
      for (Device* device : {&b, &a}) sync_ok(*device);
    }
    for (Device* device : {&a, &b}) {
      std::string text = device->folder.content(c.path).value_or("");
      if (!text.ends_with('\n')) text += '\n';
      EXPECT_EQ(text, c.edited) << c.path << " on " << device->id();
    }
  }
}

// b's round downloads a's changed row and is killed while the core hears of the batch; b then
// deletes that row, the only change since, so the file shows nothing of how far the batch
// got. The record went down before the core was told: b's deletion knew a's value and holds,
// where a round killed before its record would leave the history in doubt and keep the row.
TEST_F(LostHistoryTest, ARowDeletedAfterAKillWhileTheCoreHearsStaysDeleted) {
  const std::string path = "rows.dict.yaml";
  a.folder.set(path, "甲\tjia\t10\n乙\tyi\t1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  a.folder.set(path, "甲\tjia\t20\n乙\tyi\t1\n");
  sync_ok(a);
  killed_while_the_core_hears(b);
  ASSERT_EQ(b.folder.content(path), "甲\tjia\t20\n乙\tyi\t1\n");
  b.folder.set(path, "乙\tyi\t1\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &c, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    EXPECT_EQ(device->folder.content(path), "乙\tyi\t1\n") << device->id();
    EXPECT_EQ(device->folder.files().size(), 1u) << device->id();  // no copy anywhere
  }
}

// b puts back a content its file held before, and the round that publishes it dies inside its
// batch (which was to write a's new file) or after it; b then edits the file again. That round
// wrote nothing of the key: the folder held the published content all along, so b's edit
// descends from it and goes out as b's newest, nothing of it kept only in a copy.
enum class KilledRound { InsideTheBatch, AfterTheBatch };

class PutBackContentTest : public LostHistoryTest, public ::testing::WithParamInterface<KilledRound> {};

TEST_P(PutBackContentTest, AnEditAfterTheKillStartsFromThePublishedContent) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  b.folder.set("f.toml", "a = 1\nb = 2\n");
  sync_ok(b);
  b.folder.set("f.toml", "a = 1\nb = 1\n");
  a.folder.set("n.txt", "from a");
  sync_ok(a);
  if (GetParam() == KilledRound::InsideTheBatch)
    killed_inside_batch(b);
  else
    killed_after_batch(b);
  b.folder.set("f.toml", "a = 1\nb = 3\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &c, &a}) sync_ok(*device);
  }
  expect_everywhere("a = 1\nb = 3\n");
  for (Device* device : {&a, &b, &c}) {
    EXPECT_EQ(device->folder.content("n.txt"), "from a") << device->id();
    EXPECT_EQ(device->folder.files().size(), 2u) << device->id();  // no copy anywhere
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, PutBackContentTest,
                         ::testing::Values(KilledRound::InsideTheBatch, KilledRound::AfterTheBatch),
                         [](const auto& info) {
                           return std::string(info.param == KilledRound::InsideTheBatch ? "InsideTheBatch"
                                                                                        : "AfterTheBatch");
                         });

class RecreatedContentTest : public LostHistoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecreatedContentTest, TheSameContentWrittenAgainIsNotTheOldVersion) {
  bool b_had_the_file = GetParam();
  c.folder.set("t.txt", "x");
  sync_ok(c);
  if (b_had_the_file) sync_ok(b);
  c.folder.remove("t.txt");
  c.folder.set("u.txt", "x");
  killed_before_batch(c);
  sync_ok(b);
  ASSERT_FALSE(b.folder.content("t.txt"));
  b.folder.remove("u.txt");
  b.folder.set("t.txt", "x");
  b.folder.set("u.txt", "z");
  sync_ok(b);
  c.folder.set("t.txt", "y");
  sync_ok(c);
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a, &c}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    EXPECT_EQ(device->folder.content("t.txt"), "y") << device->id();
    EXPECT_EQ(device->folder.content("u.txt"), "z") << device->id();
  }
  EXPECT_TRUE(holds_copy_of(b, "t.txt", "x"));
}

INSTANTIATE_TEST_SUITE_P(Devices, RecreatedContentTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BHadTheFile" : "BNeverHadIt"; });

// a renames its file away in a round that dies before or after its batch, its state never saved;
// c takes the rename in and renames the file back; a, not knowing, makes a new file under the old
// name. The two files under one name are concurrent: neither may replace the other unseen.
class LostRenameTest : public LostHistoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LostRenameTest, ANewFileAfterALostRenameKeepsTheFileRenamedBackBeside) {
  a.folder.set("t.txt", "first\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  rename_file(a, "t.txt", "u.txt");
  if (GetParam())
    killed_after_batch(a);
  else
    killed_before_batch(a);
  sync_ok(c);
  ASSERT_FALSE(c.folder.content("t.txt"));
  rename_file(c, "u.txt", "t.txt");
  sync_ok(c);
  a.folder.set("t.txt", "second\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  expect_renamed_back_beside_new();
}

INSTANTIATE_TEST_SUITE_P(Kills, LostRenameTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterTheBatch" : "BeforeTheBatch"; });

// The same when the round that lost its state took another device's rename in: c's round
// deletes the file from the folder and dies before saving; a renames the file back; c, not
// knowing, makes a new file under the old name.
TEST_F(LostHistoryTest, ANewFileAfterALostRenameTakenInKeepsTheFileRenamedBackBeside) {
  a.folder.set("t.txt", "first\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  rename_file(a, "t.txt", "u.txt");
  sync_ok(a);
  killed_after_batch(c);
  ASSERT_FALSE(c.folder.content("t.txt"));
  rename_file(a, "u.txt", "t.txt");
  sync_ok(a);
  c.folder.set("t.txt", "second\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&c, &b, &a}) sync_ok(*device);
  }
  expect_renamed_back_beside_new();
}

// b's round takes c's rename in, deleting the file from b's folder, and dies before saving;
// c renames the file back. b's next round finds the file gone and its saved version still
// there: it must take the file back, not publish the deletion again over it.
TEST_F(LostHistoryTest, AFileRenamedBackAfterALostRenameTakenInComesBack) {
  a.folder.set("t.txt", "first\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  rename_file(c, "t.txt", "u.txt");
  sync_ok(c);
  killed_after_batch(b);
  ASSERT_FALSE(b.folder.content("t.txt"));
  rename_file(c, "u.txt", "t.txt");
  sync_ok(c);
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a, &c}) sync_ok(*device);
  }
  for (Device* device : {&a, &b, &c}) {
    EXPECT_EQ(device->folder.content("t.txt"), "first\n") << device->id();
    EXPECT_FALSE(device->folder.content("u.txt")) << device->id();
  }
}

}  // namespace
}  // namespace drel::test
