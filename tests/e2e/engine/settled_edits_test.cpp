// Every edit reaches every device: none is left in a conflict copy (copies never travel)
// unless another change of the same value contradicts it, and a version some device retired
// knowingly does not come back in place of a concurrent edit.
#include <gtest/gtest.h>

#include "drel-sync/engine/conflict_names.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/bytes.h"
#include "drel-utils/sha256.h"
#include "three_devices.h"

namespace drel::test {
namespace {

// A settings file of either kind, its items written one per line.
struct SettingsKind {
  std::string name;
  std::string path;
  std::string (*line)(const std::string& item, const std::string& value);
};

const SettingsKind kToml{
    "toml", "f.toml", [](const std::string& item, const std::string& value) { return item + " = '" + value + "'\n"; }};
const SettingsKind kDict{"dict", "w.dict.yaml", [](const std::string& item, const std::string& value) {
                           return item + "\t" + value + "\t1\n";
                         }};

class SettledEditsTest : public ThreeDevicesTest {
 protected:
  static std::size_t copies(const Device& device) {
    std::size_t count = 0;
    for (const auto& [path, content] : device.folder.files())
      count += path.find(sync::kConflictMarker) != std::string::npos;
    return count;
  }

  void converge() {
    for (int pass = 0; pass < 2; ++pass) {
      for (Device* device : {&a, &b, &c}) sync_ok(*device);
    }
  }

  // A round of `device` that runs beside one of `unseen`: it lists nothing `unseen` publishes.
  void sync_not_seeing(Device& device, const Device& unseen) {
    store.hide_from_listing(sync::device_prefix(unseen.id()));
    sync_ok(device);
    store.show_everything_in_listings();
  }

  // Once the devices settle, each holds `content` at `path` and no copy of it.
  void expect_settled_on(const std::string& path, const std::string& content) {
    converge();
    for (Device* device : {&a, &b, &c}) {
      EXPECT_EQ(device->folder.content(path), content) << device->id();
      EXPECT_FALSE(holds_copy_of(*device, path, content)) << device->id();
    }
  }

  // c makes `path`, every device takes it, and a changes it and publishes that: c has not seen it.
  void made_by_c_then_changed_by_a(const std::string& path, const std::string& made, const std::string& changed) {
    c.folder.set(path, made);
    converge();
    a.folder.set(path, changed);
    sync_ok(a);
  }

  // Once the devices settle, none holds `path`, and none keeps a copy of anything.
  void expect_settled_deleted(const std::string& path) {
    converge();
    for (Device* device : {&a, &b, &c}) {
      EXPECT_FALSE(device->folder.content(path)) << device->id();
      EXPECT_EQ(copies(*device), 0u) << device->id();
    }
  }
};

class UncertainBaseTest : public SettledEditsTest, public ::testing::WithParamInterface<SettingsKind> {
 protected:
  const SettingsKind& kind() const { return GetParam(); }
  std::string line(const std::string& item, const std::string& value) const { return kind().line(item, value); }

  // Every device holds both lines (and, with `no_copies`, keeps no copy).
  void expect_both_everywhere(const std::string& first, const std::string& second, bool no_copies) {
    for (Device* device : {&a, &b, &c}) {
      std::string text = device->folder.content(kind().path).value_or("");
      // A merged file may end without a line feed.
      for (const std::string& line : {first, second})
        EXPECT_NE(text.find(line.substr(0, line.size() - 1)), std::string::npos) << device->id() << ": " << text;
      if (no_copies) {
        EXPECT_EQ(copies(*device), 0u) << device->id();
      }
    }
  }
};

// c's round takes a's new value into the folder and dies before its state is saved; c's
// user then adds an item. Nobody else touched that item: it must travel, not stay in a copy.
TEST_P(UncertainBaseTest, AnEditAfterAKilledDownloadTravels) {
  a.folder.set(kind().path, line("ka", "v1"));
  sync_ok(a);
  sync_ok(c);
  a.folder.set(kind().path, line("ka", "v2"));
  sync_ok(a);
  killed_after_batch(c);
  ASSERT_EQ(c.folder.content(kind().path), line("ka", "v2"));
  c.folder.set(kind().path, line("ka", "v2") + line("kc", "v1"));
  converge();
  expect_both_everywhere(line("ka", "v2"), line("kc", "v1"), true);
}

// The version both sides come from was collected: without a base, both sides' items stay (a
// settings key c holds at its old value can't be told from a change of c's, so that value
// may be set aside).
TEST_P(UncertainBaseTest, EditsWhoseSharedVersionIsGoneAreBothKept) {
  a.folder.set(kind().path, line("ka", "v1"));
  sync_ok(a);
  sync_ok(c);
  c.folder.set(kind().path, line("ka", "v1") + line("kc", "v1"));
  a.folder.set(kind().path, line("ka", "v2"));
  sync_ok(a);
  store.erase(blob_key_of(line("ka", "v1")));
  converge();
  expect_both_everywhere(line("ka", "v2"), line("kc", "v1"), false);
}

// a removes the item c added, which gives a's file its first content again, while c changes
// a's item. The same bytes standing twice in the file's history must not hide the version
// a's change was made from: c's new value wins and the removed item stays away, with no copy.
TEST_P(UncertainBaseTest, AChangeAgainstContentWrittenAgainMergesFromTheVersionItCameAfter) {
  a.folder.set(kind().path, line("ka", "v1"));
  sync_ok(a);
  sync_ok(c);
  c.folder.set(kind().path, line("ka", "v1") + line("kc", "v1"));
  sync_ok(c);
  sync_ok(a);
  a.folder.set(kind().path, line("ka", "v1"));
  sync_ok(a);
  c.folder.set(kind().path, line("ka", "v2") + line("kc", "v1"));
  converge();
  for (Device* device : {&a, &b, &c}) {
    std::string text = device->folder.content(kind().path).value_or("");
    if (!text.ends_with('\n')) text += '\n';
    EXPECT_EQ(text, line("ka", "v2")) << device->id();
    EXPECT_EQ(copies(*device), 0u) << device->id();
  }
}

// A file with a long history: every list of its versions is cut to its newest hashes. a
// writes again the content of the oldest version b's list still holds, which a's own list
// has dropped, and then changes it again: a's version lists that hash near its end, b's lists
// it first. b meanwhile changes another item: b's value must win, not wait in a copy behind
// the older one.
TEST_P(UncertainBaseTest, AContentWrittenAgainAfterItLeftTheHistoryMergesFromTheSharedVersion) {
  auto text = [&](int x, const std::string& w) { return line("kw", w) + line("kx", "v" + std::to_string(x)); };
  a.folder.set(kind().path, text(0, "old"));
  sync_ok(a);
  sync_ok(b);
  int last = 0;
  for (; last < 80; ++last) {
    a.folder.set(kind().path, text(last + 1, "old"));
    sync_ok(a);
  }
  sync_ok(b);
  a.folder.set(kind().path, text(++last, "old"));
  sync_ok(a);
  const sync::ContentHash oldest = b.state.files.at(kind().path).absorbed.front();
  int again = 0;
  while (again < last && sync::ContentHash::of(utils::to_bytes(text(again, "old"))) != oldest) ++again;
  ASSERT_LT(again, last);
  a.folder.set(kind().path, text(again, "old"));
  sync_ok(a);
  a.folder.set(kind().path, text(last + 1, "old"));
  sync_ok(a);
  b.folder.set(kind().path, text(last - 1, "new"));
  sync_ok(b);
  sync_ok(a);
  for (Device* device : {&a, &b}) {
    std::string got = device->folder.content(kind().path).value_or("");
    EXPECT_NE(got.find(line("kw", "new")), std::string::npos) << device->id() << ": " << got;
    EXPECT_NE(got.find(line("kx", "v" + std::to_string(last + 1)).substr(0, 6)), std::string::npos)
        << device->id() << ": " << got;
    EXPECT_EQ(copies(*device), 0u) << device->id();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UncertainBaseTest, ::testing::Values(kToml, kDict),
                         [](const auto& info) { return info.param.name; });

// Both sides changed the same key and the version they share is gone (from the store and from
// the contents c kept): the remote value takes
// the file (its history is claimed), the local file is kept beside (the report), and the key
// only the local side added still travels.
TEST_F(SettledEditsTest, ASameKeyConflictWithoutABaseKeepsOnlyThatSideApart) {
  a.folder.set("f.toml", "a = 1\n");
  sync_ok(a);
  sync_ok(c);
  c.folder.set("f.toml", "a = 3\nc = 1\n");
  a.folder.set("f.toml", "a = 2\n");
  sync_ok(a);
  store.erase(blob_key_of("a = 1\n"));
  c.kept_bases.files().clear();  // nor does c still hold it
  auto outcome = c.sync(store, kNow);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->conflicts.size(), 1u);
  EXPECT_TRUE(outcome->conflicts.front().copy);
  EXPECT_TRUE(holds_copy_of(c, "f.toml", "a = 3\nc = 1\n"));
  converge();
  for (Device* device : {&a, &b, &c}) {
    std::string text = device->folder.content("f.toml").value_or("");
    EXPECT_NE(text.find("a = 2"), std::string::npos) << device->id() << ": " << text;
    EXPECT_NE(text.find("c = 1"), std::string::npos) << device->id() << ": " << text;
  }
}

// a and c share a line of versions whose newest ones are gone (from the store and from what
// both devices kept); an older version of that line is still stored. a changes one key, c
// another, each from the newest shared version. The older shared version still shows which
// side's value of each key is the one both came from: each change wins, nothing set aside.
TEST_F(SettledEditsTest, AnOlderSharedVersionTellsTheNewerValuesWhenTheNewestAreGone) {
  auto text = [](const std::string& ka, const std::string& kb, int kx) {
    return "ka = '" + ka + "'\nkb = '" + kb + "'\nkx = " + std::to_string(kx) + "\n";
  };
  std::vector<std::string> gone;
  for (int x = 1; x <= 4; ++x) {
    a.folder.set("f.toml", text("v1", "v1", x));
    sync_ok(a);
    sync_ok(c);
    if (x > 1) gone.push_back(text("v1", "v1", x));
  }
  a.folder.set("f.toml", text("v1", "v2", 4));
  sync_ok(a);
  c.folder.set("f.toml", text("v2", "v1", 4));
  for (const std::string& content : gone) {
    store.erase(blob_key_of(content));
    const std::string name = sync::ContentHash::of(utils::to_bytes(content)).text();
    for (Device* device : {&a, &c}) device->kept_bases.files().erase(name);
  }
  auto outcome = c.sync(store, kNow);
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  EXPECT_TRUE(outcome->conflicts.empty());
  converge();
  for (Device* device : {&a, &b, &c}) {
    std::string merged = device->folder.content("f.toml").value_or("");
    for (std::string_view held : {"ka = 'v2'", "kb = 'v2'", "kx = 4"})
      EXPECT_NE(merged.find(held), std::string::npos) << device->id() << ": " << merged;
    EXPECT_EQ(copies(*device), 0u) << device->id();
  }
}

// c's file is unchanged since c published it; a, having received it, deletes it; b edits
// its older copy without having seen c's version. b's edit outlives the deletion it did not
// know; c's version, deleted knowingly, stays deleted, and nothing is set aside.
TEST_F(SettledEditsTest, AnEditConcurrentWithAKnowingDeletionTakesTheFile) {
  c.folder.set("n.txt", "one");
  for (Device* device : {&c, &b, &a}) sync_ok(*device);
  c.folder.set("n.txt", "two");
  sync_ok(c);
  sync_ok(a);
  a.folder.remove("n.txt");
  sync_ok(a);
  b.folder.set("n.txt", "three");
  sync_ok(b);
  sync_ok(c);
  EXPECT_EQ(c.folder.content("n.txt"), "three");
  converge();
  for (Device* device : {&a, &b, &c}) {
    EXPECT_EQ(device->folder.content("n.txt"), "three") << device->id();
    EXPECT_EQ(copies(*device), 0u) << device->id();
  }
}

// c changes a value and a, having received it, changes it again; b, not having seen either,
// sets the value c had set and adds one of its own. The version all share tells only that
// both sides changed the value, but c's version, which a's descends from, shows b's value to
// be the one a replaced: a's value wins (even at a lower weight), b's addition travels, and
// nothing is reported or set aside.
TEST_F(SettledEditsTest, AValueTheOtherSideReplacedKnowinglyLosesToTheReplacement) {
  struct Case {
    std::string path, first, c_sets, a_sets, b_sets;
    std::vector<std::string> held, gone;
  } cases[] = {
      {"w.dict.yaml", "w\tw\t5\n", "w\tw\t9\n", "w\tw\t1\n", "w\tw\t9\ns\ts\t1\n", {"w\tw\t1", "s\ts\t1"}, {"w\tw\t9"}},
      {"f.toml", "k = 1\n", "k = 9\n", "k = 2\n", "k = 9\nm = 1\n", {"k = 2", "m = 1"}, {"k = 9"}},
  };
  for (const Case& c_case : cases) {
    SCOPED_TRACE(c_case.path);
    a.folder.set(c_case.path, c_case.first);
    for (Device* device : {&a, &b, &c}) sync_ok(*device);
    c.folder.set(c_case.path, c_case.c_sets);
    sync_ok(c);
    sync_ok(a);
    ASSERT_EQ(a.folder.content(c_case.path), c_case.c_sets);
    a.folder.set(c_case.path, c_case.a_sets);
    sync_ok(a);
    b.folder.set(c_case.path, c_case.b_sets);
    auto outcome = b.sync(store, kNow);
    ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
    EXPECT_TRUE(outcome->conflicts.empty());
    converge();
    for (Device* device : {&a, &b, &c}) {
      std::string text = device->folder.content(c_case.path).value_or("");
      for (const std::string& held : c_case.held)
        EXPECT_NE(text.find(held), std::string::npos) << device->id() << ": " << text;
      for (const std::string& gone : c_case.gone)
        EXPECT_EQ(text.find(gone), std::string::npos) << device->id() << ": " << text;
      EXPECT_EQ(copies(*device), 0u) << device->id();
    }
  }
}

// c puts back bytes that a, meanwhile, replaced knowingly (c restores an old version, or
// renames an old copy into place, without having seen a's change). The two edits conflict,
// and one goes to a copy; the value a's version replaced must not be the one that keeps the
// file.
TEST_F(SettledEditsTest, BytesPutBackUnknowinglyLoseTheFileToTheirReplacement) {
  a.folder.set("n.txt", "one");
  sync_ok(a);
  sync_ok(c);
  c.folder.set("n.txt", "c-edit");
  sync_ok(c);
  sync_ok(a);
  a.folder.set("n.txt", "two");
  sync_ok(a);
  c.folder.set("n.txt", "one");
  auto outcome = c.sync(store, kNow);
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  EXPECT_EQ(outcome->conflicts.size(), 1u);
  converge();
  for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->folder.content("n.txt"), "two") << device->id();
  EXPECT_TRUE(holds_copy_of(c, "n.txt", "one"));
  EXPECT_EQ(copies(c), 1u);
}

// c takes a's file in a round that loses its state. a deletes it and then takes b's new file
// at that path, which b changes again: neither of b's entries names a's bytes, but a's entry
// of b's first version does. c's folder still holds a's old bytes, which the record of the
// lost round's batch shows it wrote there: no edit of c's, they give way to b's newer value
// with nothing kept beside.
TEST_F(SettledEditsTest, BytesReplacedThroughAnotherDevicesEntryLoseTheFile) {
  a.folder.set("n.txt", "one");
  sync_ok(a);
  killed_after_batch(c);
  ASSERT_EQ(c.folder.content("n.txt"), "one");
  a.folder.remove("n.txt");
  sync_ok(a);
  b.folder.set("n.txt", "b1");
  sync_ok(b);
  sync_ok(a);
  ASSERT_EQ(a.folder.content("n.txt"), "b1");
  b.folder.set("n.txt", "b2");
  sync_ok(b);
  sync_ok(c);
  EXPECT_EQ(c.folder.content("n.txt"), "b2");
  EXPECT_FALSE(holds_copy_of(c, "n.txt", "one"));
  converge();
  for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->folder.content("n.txt"), "b2") << device->id();
}

// c deletes the file while a edits it twice; b takes a's first edit (the edit outlives the
// deletion) in a round that loses its state. b's folder then holds bytes a's second edit
// replaced, against two heads (c's deletion, a's second edit): a's newer value keeps the file.
TEST_F(SettledEditsTest, BytesALostRoundTookLoseTheFileBesideAConcurrentDeletion) {
  a.folder.set("n.txt", "one");
  for (Device* device : {&a, &b, &c}) sync_ok(*device);
  c.folder.remove("n.txt");
  sync_ok(c);
  a.folder.set("n.txt", "a1");
  sync_ok(a);
  killed_after_batch(b);
  ASSERT_EQ(b.folder.content("n.txt"), "a1");
  a.folder.set("n.txt", "a2");
  sync_ok(a);
  sync_ok(b);
  EXPECT_EQ(b.folder.content("n.txt"), "a2");
  converge();
  for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->folder.content("n.txt"), "a2") << device->id();
}

// b reaches c's bytes on its own and publishes them in a round killed after its batch, before
// its record and its state are saved; c then deletes the file, knowing b's publication, while
// a, knowing nothing of it, makes a new file at that path. b's folder still holds what its
// lost round published, which c's deletion retired: a's file takes the path on b with no
// copy, and the retired bytes don't come back.
TEST_F(SettledEditsTest, AFileALostRoundPublishedAndAnotherDeviceDeletedGivesWayToANewFile) {
  c.folder.set("n.txt", "one");
  sync_ok(c);
  b.folder.set("n.txt", "one");
  killed_after_batch(b);
  sync_ok(c);
  c.folder.remove("n.txt");
  sync_ok(c);
  a.folder.set("n.txt", "two");
  sync_ok(a);
  auto outcome = b.sync(store, kNow);
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  EXPECT_TRUE(outcome->conflicts.empty());
  converge();
  for (Device* device : {&a, &b, &c}) {
    EXPECT_EQ(device->folder.content("n.txt"), "two") << device->id();
    EXPECT_EQ(copies(*device), 0u) << device->id();
  }
}

// b and c each replace the note, neither knowing the other's version; a takes both in, keeps
// c's (the newer) and sets b's aside, so a's version holds c's bytes again. c then edits its
// own version, not knowing a's. b, still holding its own version, finds both: c's edit was
// made from the very bytes a's version holds, so it is the note everywhere, not a copy, and
// c's older bytes never come back over it.
TEST_F(SettledEditsTest, AnEditOfBytesAnotherDeviceTookInReplacesThatDevicesVersion) {
  a.folder.set("n.txt", "one");
  converge();
  c.folder.set("n.txt", "c1");
  b.folder.set("n.txt", "b1");
  sync_ok(c);
  sync_not_seeing(b, c);
  sync_ok(a);
  ASSERT_EQ(a.folder.content("n.txt"), "c1");
  ASSERT_TRUE(holds_copy_of(a, "n.txt", "b1"));
  c.folder.set("n.txt", "c2");
  sync_ok(c);
  sync_ok(b);
  EXPECT_EQ(b.folder.content("n.txt"), "c2");
  EXPECT_FALSE(holds_copy_of(b, "n.txt", "c2"));
  expect_settled_on("n.txt", "c2");
}

// a's and c's edits of the note meet on b, which keeps a's (the newer) and sets c's aside: b's
// version holds a's bytes again. a meanwhile edits its own version, not knowing b's, in a round
// the clock puts before b's. Back at a, b's version is no edit concurrent with a's: it holds the
// very bytes a's version was made from, so a's newer edit stays the note and nothing is set aside.
TEST_F(SettledEditsTest, AVersionHoldingTheBytesAnEditWasMadeFromLeavesTheEditInPlace) {
  a.folder.set("n.txt", "one");
  converge();
  a.folder.set("x.txt", "clock");  // a round more on a, so a's next version is the newer one
  sync_ok(a);
  c.folder.set("n.txt", "c1");
  sync_not_seeing(c, a);
  a.folder.set("n.txt", "a1");
  sync_not_seeing(a, c);
  sync_ok(b);
  ASSERT_EQ(b.folder.content("n.txt"), "a1");
  ASSERT_TRUE(holds_copy_of(b, "n.txt", "c1"));
  a.folder.set("n.txt", "a2");
  sync_not_seeing(a, b);
  sync_ok(a);
  EXPECT_EQ(a.folder.content("n.txt"), "a2");
  EXPECT_FALSE(holds_copy_of(a, "n.txt", "a2"));
  expect_settled_on("n.txt", "a2");
}

// a and c change the same entry of a dictionary at once; a takes c's in and c's value wins, so a's
// version holds c's bytes again. c then deletes the file, not knowing a's version. What a holds
// is exactly what c deleted, a's own value already replaced: the deletion stands everywhere, and
// c's retired value does not come back with a's version.
TEST_F(SettledEditsTest, ADeletionOfTheBytesAnotherDeviceTookInRetiresThatDevicesVersion) {
  a.folder.set("w.dict.yaml", "w\tw\t5\n");
  converge();
  a.folder.set("w.dict.yaml", "w\tw\t1\n");
  c.folder.set("w.dict.yaml", "w\tw\t9\n");
  sync_ok(c);
  sync_ok(a);
  ASSERT_EQ(a.folder.content("w.dict.yaml"), "w\tw\t9\n");
  c.folder.remove("w.dict.yaml");
  sync_not_seeing(c, a);
  sync_ok(a);
  EXPECT_FALSE(a.folder.content("w.dict.yaml"));
  expect_settled_deleted("w.dict.yaml");
}

// As above, but a's version comes after b's deletion by the clock: a's rounds ran on while b,
// not seeing them, took c's value and deleted the file. Back at b, a's version is the newer one
// yet holds only what b deleted: b's deletion stands, published again over it, and the file stays
// deleted everywhere.
TEST_F(SettledEditsTest, ADeletionStandsOverANewerVersionHoldingOnlyTheBytesItRetired) {
  a.folder.set("w.dict.yaml", "w\tw\t5\n");
  converge();
  for (int i = 0; i < 5; ++i) {  // rounds that move a's clock on, unseen by b and c
    a.folder.set("x.txt", std::to_string(i));
    sync_ok(a);
  }
  a.folder.set("w.dict.yaml", "w\tw\t1\n");
  c.folder.set("w.dict.yaml", "w\tw\t9\n");
  sync_not_seeing(c, a);
  sync_not_seeing(b, a);
  b.folder.remove("w.dict.yaml");
  sync_not_seeing(b, a);
  sync_not_seeing(a, b);
  ASSERT_EQ(a.folder.content("w.dict.yaml"), "w\tw\t9\n");
  sync_ok(b);
  EXPECT_FALSE(b.folder.content("w.dict.yaml"));
  expect_settled_deleted("w.dict.yaml");
}

// c deletes a settings file before it sees a's version, made from the one c deleted: a's
// changed key outlives the deletion, and the key c's deletion saw unchanged stays deleted.
TEST_F(SettledEditsTest, ADeletionKeepsOnlyTheKeysAConcurrentVersionChanged) {
  made_by_c_then_changed_by_a("f.toml", "a = 1\nb = 2\n", "a = 9\nb = 2\n");
  c.folder.remove("f.toml");
  sync_ok(c);
  EXPECT_EQ(c.folder.content("f.toml"), "a = 9");
  expect_settled_on("f.toml", "a = 9");
}

// The same with the deletion published first: a, finding it beside its own version, keeps only
// the key it changed.
TEST_F(SettledEditsTest, AVersionKeepsOnlyItsOwnKeysOverADeletionPublishedFirst) {
  made_by_c_then_changed_by_a("f.toml", "a = 1\nb = 2\n", "a = 9\nb = 2\n");
  c.folder.remove("f.toml");
  sync_not_seeing(c, a);
  sync_ok(a);
  EXPECT_EQ(a.folder.content("f.toml"), "a = 9");
  expect_settled_on("f.toml", "a = 9");
}

// a edits a settings file while c deletes it and publishes first: a's edit outlives the
// deletion, but only the key a changed.
TEST_F(SettledEditsTest, AnEditOutlivesADeletionWithTheKeysItChangedOnly) {
  c.folder.set("f.toml", "a = 1\nb = 2\n");
  converge();
  c.folder.remove("f.toml");
  sync_ok(c);
  a.folder.set("f.toml", "a = 9\nb = 2\n");
  sync_ok(a);
  EXPECT_EQ(a.folder.content("f.toml"), "a = 9");
  expect_settled_on("f.toml", "a = 9");
}

// The same with two versions made apart from the one c deleted: both their changes stay, merged,
// and the key neither changed stays deleted.
TEST_F(SettledEditsTest, ADeletionKeepsTheKeysTwoConcurrentVersionsChanged) {
  made_by_c_then_changed_by_a("f.toml", "a = 1\nb = 2\nc = 3\n", "a = 9\nb = 2\nc = 3\n");
  b.folder.set("f.toml", "a = 1\nb = 8\nc = 3\n");
  sync_not_seeing(b, a);
  c.folder.remove("f.toml");
  sync_ok(c);
  EXPECT_EQ(c.folder.content("f.toml"), "a = 9\nb = 8");
  expect_settled_on("f.toml", "a = 9\nb = 8");
}

// The same on a dictionary whose concurrent version only removed a row: nothing of it is left
// beside what the deletion saw, so the deletion stands everywhere.
TEST_F(SettledEditsTest, ADeletionStandsOverAConcurrentVersionThatOnlyRemovedRows) {
  made_by_c_then_changed_by_a("w.dict.yaml", "x\tx\t1\ny\ty\t1\n", "x\tx\t1\n");
  c.folder.remove("w.dict.yaml");
  sync_ok(c);
  EXPECT_FALSE(c.folder.content("w.dict.yaml"));
  expect_settled_deleted("w.dict.yaml");
}

}  // namespace
}  // namespace drel::test
