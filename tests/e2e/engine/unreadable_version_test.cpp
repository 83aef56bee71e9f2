// A settings file that no merge reads (a TOML file that does not parse, a dictionary that is
// not UTF-8) meets a device's own edit: the two are kept apart as for any file, the local
// version keeping the key and the other one kept beside it under its device's name. The
// version that keeps the key names the other one only as made beside its own history, never
// as a version it holds the values of: a later merge must not take the edit's older values
// for changes of its own.
#include <gtest/gtest.h>

#include "drel-sync/engine/conflict_names.h"
#include "three_devices.h"

namespace drel::test {
namespace {

// One kind of settings file: the version every device starts from, b's edit of it, a's
// version that does not read, a's repair of that one, and what the repair and b's edit
// merge into.
struct UnreadableCase {
  std::string name;
  std::string key;
  std::string first;
  std::string by_b;
  std::string unreadable;
  std::string repaired;
  std::string merged;
};

const UnreadableCase kCases[] = {
    {"Toml", "f.toml", "a = 1\nb = 1\n", "a = 1\nb = 2\n", "a = 2\nb = [\n", "a = 2\nb = 1\n", "a = 2\nb = 2"},
    {"Dictionary", "u.dict.yaml", "---\nname: u\n...\nx\tx\t1\ny\ty\t1\n", "---\nname: u\n...\nx\tx\t1\ny\ty\t2\n",
     "---\nname: u\n...\nx\tx\t2\ny\ty\t1\nz\t\xff\t1\n", "---\nname: u\n...\nx\tx\t2\ny\ty\t1\n",
     "---\nname: u\n...\nx\tx\t2\ny\ty\t2\n"},
};

void PrintTo(const UnreadableCase& kind, std::ostream* out) { *out << kind.name; }

class UnreadableVersionTest : public ThreeDevicesTest, public ::testing::WithParamInterface<UnreadableCase> {
 protected:
  const UnreadableCase& kind() const { return GetParam(); }

  // Every device holds the first version; a publishes its unreadable one and b edits the first.
  void unreadable_against_an_edit() {
    a.folder.set(kind().key, kind().first);
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
    a.folder.set(kind().key, kind().unreadable);
    sync_ok(a);
    b.folder.set(kind().key, kind().by_b);
  }

  sync::RoundOutcome round_of(Device& device) {
    auto outcome = device.sync(store, kNow);
    EXPECT_TRUE(outcome) << device.id() << ": " << (outcome ? "" : sync::log_text(outcome.error()));
    return outcome.value_or(sync::RoundOutcome{});
  }

  // The name of the first copy of the key kept beside it for `device`'s version.
  std::string copy_for(const std::string& device) const {
    return sync::conflict_candidate_path(kind().key, device, sync::utc_date_text(kNow), 1);
  }

  void converge() {
    for (int pass = 0; pass < 2; ++pass) {
      for (Device* device : {&a, &b, &c}) sync_ok(*device);
    }
  }
};

// b keeps its edit, a's version is kept beside it under a's name, and b's edit reaches the
// devices that had a's version unchanged: no valid file is replaced by one no merge reads.
TEST_P(UnreadableVersionTest, TheLocalEditKeepsTheKeyAndTheOtherIsKeptBeside) {
  unreadable_against_an_edit();
  sync::RoundOutcome outcome = round_of(b);
  EXPECT_EQ(b.folder.content(kind().key), kind().by_b);
  EXPECT_EQ(b.folder.content(copy_for("pc-a")), kind().unreadable);
  ASSERT_EQ(outcome.conflicts.size(), 1u);
  EXPECT_EQ(outcome.conflicts[0].path, kind().key);
  EXPECT_EQ(outcome.conflicts[0].copy, copy_for("pc-a"));
  EXPECT_EQ(b.state.files.at(kind().key).device, "pc-b");
  converge();
  for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->folder.content(kind().key), kind().by_b) << device->id();
}

// The same when the version both come from is gone: the merge without it can't read a's
// version either.
TEST_P(UnreadableVersionTest, TheLocalEditKeepsTheKeyWhenTheSharedVersionIsGone) {
  unreadable_against_an_edit();
  store.erase(blob_key_of(kind().first));
  b.kept_bases.files().clear();  // nor does b still hold it
  round_of(b);
  EXPECT_EQ(b.folder.content(kind().key), kind().by_b);
  EXPECT_EQ(b.folder.content(copy_for("pc-a")), kind().unreadable);
  converge();
  for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->folder.content(kind().key), kind().by_b) << device->id();
}

// a repairs its file before it meets b's edit. b's version never held a's values: merged
// from a version b's claims it took in, b's older values would pass for changes, and a's
// repair would lose to them or be set aside. Both changes reach every device instead.
TEST_P(UnreadableVersionTest, ARepairMergesWithTheEditThatKeptTheKey) {
  unreadable_against_an_edit();
  sync_ok(b);
  a.folder.set(kind().key, kind().repaired);
  converge();
  for (Device* device : {&a, &b, &c}) {
    EXPECT_EQ(device->folder.content(kind().key), kind().merged) << device->id();
    EXPECT_FALSE(holds_copy_of(*device, kind().key, kind().by_b)) << device->id();
  }
}

// a's change before its unreadable version reached c, which changed another value of it; b
// never saw that change. b's version, which kept the key over the unreadable one, does not
// hold a's change: c's merge with it keeps a's value, not b's older one.
TEST_P(UnreadableVersionTest, AValueBeforeTheUnreadableVersionIsNotRevertedByTheEdit) {
  a.folder.set(kind().key, kind().first);
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  a.folder.set(kind().key, kind().repaired);
  sync_ok(a);
  sync_ok(c);
  a.folder.set(kind().key, kind().unreadable);
  sync_ok(a);
  b.folder.set(kind().key, kind().by_b);
  sync_ok(b);
  std::string from_c = kind().repaired + (kind().key.ends_with(".toml") ? "c = 1\n" : "c\tc\t1\n");
  c.folder.set(kind().key, from_c);
  sync_ok(c);
  std::string held = c.folder.content(kind().key).value_or("");
  EXPECT_NE(held.find(kind().key.ends_with(".toml") ? "a = 2" : "x\tx\t2"), std::string::npos) << held;
  EXPECT_NE(held.find(kind().key.ends_with(".toml") ? "b = 2" : "y\ty\t2"), std::string::npos) << held;
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableVersionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

class UnreadableAfterALostRoundTest : public ThreeDevicesTest {};

// b's round took a's change in and died inside its batch; b edits the file it holds, so the
// folder no longer shows whether the batch wrote it, and a then publishes a version no merge
// reads. b's file is first rebased on what its lost round published: that content keeps the
// key, a's change and b's edit both in it.
TEST_F(UnreadableAfterALostRoundTest, TheRebasedEditKeepsTheKey) {
  a.folder.set("f.toml", "a = 1\nb = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 2\nb = 1\n");
  sync_ok(a);
  killed_inside_batch(b);
  b.folder.set("f.toml", "a = 1\nb = 2\n");
  a.folder.set("f.toml", "a = 2\nb = [\n");
  sync_ok(a);
  sync_ok(b);
  EXPECT_EQ(b.folder.content("f.toml"), "a = 2\nb = 2");
  EXPECT_TRUE(holds_copy_of(b, "f.toml", "a = 2\nb = [\n"));
  sync_ok(a);
  EXPECT_EQ(a.folder.content("f.toml"), "a = 2\nb = 2");
}

// A settings file edited often enough that its history is full, then replaced on a by a
// version no merge reads while b edits it: b keeps its edit and a's version beside it, and
// edits again. The version b named as kept beside stays in the history of b's next version:
// c, which changed nothing, takes that version as it is, and a takes it too, with no copy of
// its own version.
class UnreadableAfterALongHistoryTest : public ThreeDevicesTest, public ::testing::WithParamInterface<int> {
 protected:
  static std::string copy_for(const std::string& device) {
    return sync::conflict_candidate_path("f.toml", device, sync::utc_date_text(kNow), 1);
  }

  sync::RoundOutcome round_of(Device& device) {
    auto outcome = device.sync(store, kNow);
    EXPECT_TRUE(outcome) << device.id() << ": " << (outcome ? "" : sync::log_text(outcome.error()));
    return outcome.value_or(sync::RoundOutcome{});
  }
};

TEST_P(UnreadableAfterALongHistoryTest, OnlyTheEditingDeviceKeepsACopy) {
  for (int edit = 0; edit < GetParam(); ++edit) {
    Device& editor = edit % 3 == 0 ? a : edit % 3 == 1 ? b : c;
    editor.folder.set("f.toml", "a = " + std::to_string(edit) + "\nb = 0\n");
    sync_ok(editor);
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  const std::string unreadable = "a = 1\nb = [\n";
  const std::string by_b = "a = " + std::to_string(GetParam() - 1) + "\nb = 2\n";
  a.folder.set("f.toml", unreadable);
  sync_ok(a);
  b.folder.set("f.toml", by_b);
  sync::RoundOutcome at_b = round_of(b);
  ASSERT_EQ(at_b.conflicts.size(), 1u);
  EXPECT_EQ(b.folder.content(copy_for("pc-a")), unreadable);
  const std::string again = "a = " + std::to_string(GetParam() - 1) + "\nb = 3\n";
  b.folder.set("f.toml", again);
  sync_ok(b);
  sync::RoundOutcome at_c = round_of(c);
  EXPECT_EQ(at_c.downloaded, std::vector<std::string>{"f.toml"});
  EXPECT_TRUE(at_c.merged.empty());
  EXPECT_TRUE(at_c.uploaded.empty());
  EXPECT_TRUE(at_c.conflicts.empty());
  EXPECT_EQ(c.folder.files().size(), 1u);
  sync::RoundOutcome at_a = round_of(a);
  EXPECT_TRUE(at_a.conflicts.empty());
  EXPECT_FALSE(a.folder.content(copy_for("pc-a")));
  EXPECT_EQ(a.folder.files().size(), 1u);
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  expect_everywhere(again);
}

INSTANTIATE_TEST_SUITE_P(Edits, UnreadableAfterALongHistoryTest, ::testing::Values(2, 66),
                         [](const auto& info) { return std::to_string(info.param) + "Edits"; });

class UnreadableHeadTest : public ThreeDevicesTest {};

// a changes a value, then publishes a version no merge reads; b, which saw neither, changes
// another value later by the clock. c, with no edit, meets both as heads: it keeps b's version
// and a's beside it, naming a's version only as kept beside, never the versions before it that
// its text does not hold. a then repairs its file: the merge with c's version keeps a's change
// and b's.
TEST_F(UnreadableHeadTest, AHeadKeptBesideLendsNoHistoryToTheMerge) {
  a.folder.set("f.toml", "a = 1\nb = 1\nc = 1\n");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  store.hide_from_listing(sync::device_prefix("pc-b"));
  a.folder.set("f.toml", "a = 2\nb = 1\nc = 1\n");
  sync_ok(a);
  a.folder.set("f.toml", "a = 2\nb = [\n");
  sync_ok(a);
  store.show_everything_in_listings();
  store.hide_from_listing(sync::device_prefix("pc-a"));
  for (const char* note : {"1", "2"}) {
    b.folder.set("n.txt", note);
    sync_ok(b);
  }
  b.folder.set("f.toml", "a = 1\nb = 1\nc = 2\n");
  sync_ok(b);
  store.show_everything_in_listings();
  sync_ok(c);
  EXPECT_EQ(c.folder.content("f.toml"), "a = 1\nb = 1\nc = 2\n");
  EXPECT_TRUE(holds_copy_of(c, "f.toml", "a = 2\nb = [\n"));
  a.folder.set("f.toml", "a = 2\nb = 3\nc = 1\n");
  for (int pass = 0; pass < 2; ++pass) {
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
  }
  expect_everywhere("a = 2\nb = 3\nc = 2");
}

}  // namespace
}  // namespace drel::test
