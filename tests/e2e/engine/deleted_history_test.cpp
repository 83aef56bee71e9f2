// A version that takes the place of a file this device deleted claims the deleted file's
// history, so that the device's later changes win over values it deleted. An edit of an older
// version that outlived the deletion still holds values the deleted version had replaced: a
// copy of it claiming that history in order would let a later merge take them for changes, and
// revert a newer change made from the deleted version on every device. Such an edit comes back
// as it is, naming the deleted versions only as concurrent with its own history; the values
// only the deleted version held stay deleted.
#include <gtest/gtest.h>

#include "drel-sync/engine/conflict_names.h"
#include "three_devices.h"

namespace drel::test {
namespace {

class DeletedHistoryTest : public ThreeDevicesTest {
 protected:
  // a's first version reaches every device, its second only c, and c deletes the file; b,
  // which never saw the second version, edits the first (its edit outlives the deletion).
  void deletion_against_an_older_edit() {
    a.folder.set("f.toml", "a = 1\nb = 1\nc = 1\n");
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
    a.folder.set("f.toml", "a = 2\nb = 1\nc = 1\n");
    sync_ok(a);
    sync_ok(c);
    c.folder.remove("f.toml");
    sync_ok(c);
    b.folder.set("f.toml", "a = 1\nb = 2\nc = 1\n");
  }

  // b deletes its edit, so a's next version, made from a's second one, goes out without
  // meeting c's line; c changes its own key and then meets a's version. b's value goes with
  // b's deletion: neither later change asks for it back, and a's and c's changes stay.
  void newer_change_made_from_the_deleted_version() {
    b.folder.remove("f.toml");
    sync_ok(b);
    a.folder.set("f.toml", "a = 3\nb = 1\nc = 1\n");
    sync_ok(a);
    std::string text = c.folder.content("f.toml").value_or("");
    ASSERT_NE(text.find("c = 1"), std::string::npos) << text;
    c.folder.set("f.toml", text.replace(text.find("c = 1"), 5, "c = 2"));
    for (int pass = 0; pass < 2; ++pass) {
      for (Device* device : {&c, &a, &b}) sync_ok(*device);
    }
  }

  // c changes its own value, deletes the file and takes b's older edit back, then changes
  // its value again; a, which holds c's first change, changes its own value.
  void deleting_device_changes_its_value_again(bool deleted_content_gone) {
    a.folder.set("f.toml", "a = 1\nb = 1\nc = 1\n");
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
    c.folder.set("f.toml", "a = 1\nb = 1\nc = 2\n");
    sync_ok(c);
    sync_ok(a);
    c.folder.remove("f.toml");
    sync_ok(c);
    b.folder.set("f.toml", "a = 1\nb = 2\nc = 1\n");
    sync_ok(b);
    if (deleted_content_gone) store.erase(blob_key_of("a = 1\nb = 1\nc = 2\n"));
    sync_ok(c);
    std::string text = c.folder.content("f.toml").value_or("");
    ASSERT_NE(text.find("b = 2"), std::string::npos) << text;
    c.folder.set("f.toml", "a = 1\nb = 2\nc = 3\n");
    sync_ok(c);
    a.folder.set("f.toml", "a = 2\nb = 1\nc = 2\n");
    for (int pass = 0; pass < 2; ++pass) {
      for (Device* device : {&a, &b, &c}) sync_ok(*device);
    }
  }

  // Whether some file of the device's folder, a kept copy included, holds `text`.
  static bool holds_somewhere(Device& device, std::string_view text) {
    for (const auto& [path, bytes] : device.folder.files())
      if (bytes.find(text) != std::string::npos) return true;
    return false;
  }
};

// c downloads b's edit over its deletion.
TEST_F(DeletedHistoryTest, AnOlderEditDownloadedOverADeletion) {
  deletion_against_an_older_edit();
  sync_ok(b);
  sync_ok(c);
  EXPECT_EQ(c.folder.content("f.toml"), "a = 1\nb = 2\nc = 1\n");
  newer_change_made_from_the_deleted_version();
  expect_everywhere("a = 3\nc = 2");
}

// a's second value, which only the version c deleted held, stays deleted on every device:
// b's edit asks for the file back as b had it, not for what c deleted knowingly.
TEST_F(DeletedHistoryTest, ValuesOnlyTheDeletedVersionHeldStayDeleted) {
  deletion_against_an_older_edit();
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &c, &a}) sync_ok(*device);
  }
  expect_everywhere("a = 1\nb = 2\nc = 1\n");
}

// c puts b's edit in place by hand: the folder already holds it when the round takes it.
TEST_F(DeletedHistoryTest, AnOlderEditTheFolderAlreadyHolds) {
  deletion_against_an_older_edit();
  sync_ok(b);
  c.folder.set("f.toml", "a = 1\nb = 2\nc = 1\n");
  sync_ok(c);
  EXPECT_EQ(c.folder.content("f.toml"), "a = 1\nb = 2\nc = 1\n");
  newer_change_made_from_the_deleted_version();
  expect_everywhere("a = 3\nc = 2");
}

// c creates the file anew in a form no merge reads: as for any file that can't be merged, c's
// new file keeps the key and b's edit is kept beside it under b's name; every device then
// takes c's file.
TEST_F(DeletedHistoryTest, AnUnmergeableNewFileKeepsTheKeyOverAnOlderEdit) {
  deletion_against_an_older_edit();
  const std::string unreadable = "c = \"\xff\"\n";
  c.folder.set("f.toml", unreadable);
  sync_ok(b);
  sync_ok(c);
  EXPECT_EQ(c.folder.content("f.toml"), unreadable);
  EXPECT_EQ(c.folder.content(sync::conflict_candidate_path("f.toml", "pc-b", sync::utc_date_text(kNow), 1)),
            "a = 1\nb = 2\nc = 1\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  expect_everywhere(unreadable);
}

// c deletes the file holding its own change and takes b's older edit back; c's next change
// of its own value was made after the one it deleted, and wins over it where a still holds it.
TEST_F(DeletedHistoryTest, TheDeletingDevicesLaterChangeWinsOverWhatItDeleted) {
  deleting_device_changes_its_value_again(false);
  expect_everywhere("a = 2\nb = 2\nc = 3");
}

// The same when the deleted version's content is gone, so b's edit can't be applied on it:
// c's copy still claims the deleted history, and a's change, which can then not be merged
// (the version both come from is gone), is kept beside c's.
TEST_F(DeletedHistoryTest, TheDeletingDevicesLaterChangeWinsAlsoWhenTheDeletedContentIsGone) {
  deleting_device_changes_its_value_again(true);
  for (Device* device : {&a, &b, &c}) {
    std::string text = device->folder.content("f.toml").value_or("");
    EXPECT_NE(text.find("c = 3"), std::string::npos) << device->id() << ": " << text;
  }
  EXPECT_TRUE(holds_somewhere(a, "a = 2"));
}

// b's edit comes back over a deletion, and the version it and the deleted one come from is
// gone: c takes the edit as it is, and a's later change made from the deleted version is kept
// beside c's where the two can't be merged.
TEST_F(DeletedHistoryTest, AnOlderEditWhoseForkWithTheDeletedVersionIsGone) {
  deletion_against_an_older_edit();
  sync_ok(b);
  store.erase(blob_key_of("a = 1\nb = 1\nc = 1\n"));
  sync_ok(c);
  EXPECT_EQ(c.folder.content("f.toml"), "a = 1\nb = 2\nc = 1\n");
  newer_change_made_from_the_deleted_version();
  for (Device* device : {&a, &b, &c}) {
    std::string text = device->folder.content("f.toml").value_or("");
    EXPECT_NE(text.find("c = 2"), std::string::npos) << device->id() << ": " << text;
  }
  EXPECT_TRUE(holds_somewhere(c, "a = 3"));
}

// a deletes a file c still holds and makes it anew; its round merges the new file with b's
// older edit, which outlived the deletion, publishes and dies before its batch begins. a's
// user edits the new file, a round fails at a put, and a sets its key again. The failed round
// records the file the lost round read as made after the deleted line: c, which never changed
// a's key, takes a's newest value, where a file unrelated to c's would have met c's old value
// as a change of c's own.
TEST_F(DeletedHistoryTest, AFileMadeAnewByALostRoundStaysAfterTheDeletedLine) {
  a.folder.set("f.toml", "a = 1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  a.folder.set("f.toml", "a = 2\n");
  sync_ok(a);
  sync_ok(c);
  a.folder.remove("f.toml");
  sync_ok(a);
  b.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(b);
  a.folder.set("f.toml", "a = 3\n");
  killed_before_batch(a);
  a.folder.set("f.toml", "a = 4\n");
  store.add_fault({StorageOp::Put, sync::blobs_prefix(), sync::StorageError::transient("HTTP 503"), 1});
  ASSERT_FALSE(a.sync(store, kNow));
  store.clear_faults();
  sync_ok(a);
  a.folder.set("f.toml", "a = 5\nb = 1\n");
  sync_ok(a);
  c.folder.set("f.toml", "a = 2\nc = 1\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&c, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &c}) {
    std::string text = device->folder.content("f.toml").value_or("");
    EXPECT_NE(text.find("a = 5"), std::string::npos) << device->id() << ": " << text;
    EXPECT_NE(text.find("c = 1"), std::string::npos) << device->id() << ": " << text;
  }
}
// a adds a key, which b takes in, and then writes the file's first bytes back; c, which never
// saw the key, deletes those first bytes, and a takes the deletion. a's file made anew sets the
// key again. The deletion retired a's version, which came after b's: b, which never changed
// the key since, takes a's newest value.
TEST_F(DeletedHistoryTest, ADeletionOfTheSavedBytesKeepsWhatTheDeviceKnew) {
  a.folder.set("f.toml", "a = 1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  a.folder.set("f.toml", "a = 1\nk = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 1\n");
  sync_ok(a);
  c.folder.remove("f.toml");
  sync_ok(c);
  sync_ok(a);
  ASSERT_FALSE(a.folder.content("f.toml"));
  a.folder.set("f.toml", "a = 1\nk = 2\n");
  sync_ok(a);
  b.folder.set("f.toml", "a = 1\nk = 1\nb = 1\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&b, &a}) sync_ok(*device);
  }
  for (Device* device : {&a, &b}) {
    std::string text = device->folder.content("f.toml").value_or("");
    EXPECT_NE(text.find("k = 2"), std::string::npos) << device->id() << ": " << text;
    EXPECT_NE(text.find("b = 1"), std::string::npos) << device->id() << ": " << text;
  }
}

}  // namespace
}  // namespace drel::test
