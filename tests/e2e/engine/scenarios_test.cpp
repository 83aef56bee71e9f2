// Two and three devices with their own user folders and sync states over one store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drel-sync/engine/testing/device.h"
#include "library_check.h"
#include "stores.h"

namespace drel::test {
namespace {

using ::testing::ElementsAre;

// Runs each scenario once per kind of store. SetUp() leaves an initialized store, and the tests
// then change folders directly and let sync_all() carry the changes.
class Scenario : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    std::string skip;
    store = GetParam().open(skip);
    // The skip returns from SetUp() before the null store is dereferenced, and googletest then
    // doesn't run the test body.
    if (!store) GTEST_SKIP() << skip;
    ASSERT_TRUE(sync::init_remote_store(*store, test_key(1)));
  }

  // Devices sync in the order given. With {a, b}, a's first round comes before b has published, so
  // a gets b's changes only in the second pass; hence the default of two. A failed assertion ends
  // this helper, not the calling test.
  void sync_all(const std::vector<Device*>& devices, int passes = 2) {
    for (int pass = 0; pass < passes; ++pass) {
      for (Device* device : devices) {
        auto outcome = device->sync(*store, now);
        ASSERT_TRUE(outcome) << device->id() << ": " << sync::log_text(outcome.error());
      }
    }
  }

  std::unique_ptr<sync::StorageBackend> store;
  std::uint64_t now = 1'700'000'000;
};

TEST_P(Scenario, TwoDevicesShareEditsAndDeletions) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("config.toml", "[ui]\nsize = 1\n");
  a.folder.set("notes/todo.txt", "buy tea");
  b.folder.set("data/mine.dict.yaml", "词\tci\t1\n");
  sync_all({&a, &b});
  EXPECT_TRUE(converged({&a, &b}));
  EXPECT_EQ(b.folder.content("notes/todo.txt"), "buy tea");

  // The deletion and the edit touch different files on different devices, so both must go through
  // without a conflict.
  a.folder.remove("notes/todo.txt");
  b.folder.set("config.toml", "[ui]\nsize = 2\n");
  sync_all({&a, &b});
  EXPECT_TRUE(converged({&a, &b}));
  EXPECT_FALSE(b.folder.content("notes/todo.txt"));
  EXPECT_EQ(a.folder.content("config.toml"), "[ui]\nsize = 2\n");
  // Looks for path fragments as well as contents: file names must not be readable in the store
  // either.
  EXPECT_TRUE(nothing_readable(*store, {"buy tea", "todo.txt", "notes/", "[ui]", "mine.dict", "词\tci"}));
}

TEST_P(Scenario, ThreeConcurrentEditsKeepEveryVersion) {
  Device a("pc-a"), b("pc-b"), c("pc-c");
  a.folder.set("notes.txt", "base");
  a.folder.set("u.dict.yaml", "x\tx\t1\n");
  a.folder.set("config.toml", "a = 0\nb = 0\nc = 0\n");
  sync_all({&a, &b, &c});
  // From the shared base, each device now changes all three files. The note can hold only one
  // version, while the dictionary rows and settings keys differ by device and can all be merged
  // into one file.
  a.folder.set("notes.txt", "from a");
  b.folder.set("notes.txt", "from b");
  c.folder.set("notes.txt", "from c");
  a.folder.set("u.dict.yaml", "x\tx\t1\nra\tra\t1\n");
  b.folder.set("u.dict.yaml", "x\tx\t1\nrb\trb\t1\n");
  c.folder.set("u.dict.yaml", "x\tx\t1\nrc\trc\t1\n");
  a.folder.set("config.toml", "a = 1\nb = 0\nc = 0\n");
  b.folder.set("config.toml", "a = 0\nb = 1\nc = 0\n");
  c.folder.set("config.toml", "a = 0\nb = 0\nc = 1\n");
  sync_all({&a, &b, &c}, 3);
  EXPECT_TRUE(converged({&a, &b, &c}));
  // Only asks that each text is still present, not where: the three notes can't share one file.
  EXPECT_TRUE(tokens_present(*store, test_key(1), {&a, &b, &c}, {"from a", "from b", "from c"}));
  std::string dict = *a.folder.content("u.dict.yaml");
  for (std::string_view row : {"ra\tra", "rb\trb", "rc\trc"}) EXPECT_NE(dict.find(row), std::string::npos) << dict;
  std::string config = *c.folder.content("config.toml");
  for (std::string_view line : {"a = 1", "b = 1", "c = 1"}) EXPECT_NE(config.find(line), std::string::npos) << config;
}

TEST_P(Scenario, ConcurrentEditsOfAConfigTooDeepToMergeKeepBothVersions) {
  // A table nested 20,000 levels deep used to overflow the merge's stack on every round;
  // such a file is now left unmerged and the other version kept as a conflict copy.
  auto deep = [](std::string_view line) {
    // The header opens with one key and the loop adds 19,999 more, starting at 1, which makes
    // 20,000 levels.
    std::string text = "[k";
    for (int i = 1; i < 20'000; ++i) text += ".k";
    return text + "]\n" + std::string(line) + "\n";
  };
  Device a("pc-a"), b("pc-b");
  a.folder.set("deep.toml", deep("v = 0"));
  sync_all({&a, &b});
  a.folder.set("deep.toml", deep("v = \"from a\""));
  b.folder.set("deep.toml", deep("v = \"from b\""));
  sync_all({&a, &b}, 3);
  EXPECT_TRUE(converged({&a, &b}));
  EXPECT_TRUE(tokens_present(*store, test_key(1), {&a, &b}, {"from a", "from b"}));
}

TEST_P(Scenario, DeletionReachesEveryDevice) {
  Device a("pc-a"), b("pc-b"), c("pc-c");
  for (int i = 0; i < 5; ++i) a.folder.set("f" + std::to_string(i) + ".txt", std::to_string(i));
  sync_all({&a, &b, &c});
  c.folder.remove("f1.txt");
  c.folder.remove("f3.txt");
  // c goes first, so its deletions are already published when a and b run in the same pass.
  sync_all({&c, &a, &b});
  for (Device* device : {&a, &b, &c}) {
    EXPECT_FALSE(device->folder.content("f1.txt")) << device->id();
    EXPECT_FALSE(device->folder.content("f3.txt")) << device->id();
    // The neighbouring file must survive, or a sync that deleted too much would pass as well.
    EXPECT_EQ(device->folder.content("f2.txt"), "2");
  }
}

TEST_P(Scenario, LocalEditOutlivesAConcurrentDeletion) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("n.txt", "v1");
  sync_all({&a, &b});
  a.folder.remove("n.txt");
  b.folder.set("n.txt", "v2 kept");
  // a publishes its deletion first, so b's round meets it with an unpublished edit in the folder;
  // a takes the file back in a later pass.
  sync_all({&a, &b}, 3);
  EXPECT_TRUE(converged({&a, &b}));
  EXPECT_EQ(a.folder.content("n.txt"), "v2 kept");
}

TEST_P(Scenario, WrongKeyChangesNothingLocally) {
  Device a("pc-a");
  a.folder.set("n.txt", "mine");
  sync_all({&a});
  Device intruder("pc-x", test_key(9));
  intruder.folder.set("local.txt", "untouched");
  // Files and sync state are copied before the attempt, so the failed round can be compared with
  // both.
  auto before = intruder.folder.files();
  sync::RoundState state_before = intruder.state;
  auto outcome = intruder.sync(*store, now);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), sync::SyncError::from(sync::CryptoError::wrong_key()));
  EXPECT_EQ(intruder.folder.files(), before);
  EXPECT_EQ(intruder.state, state_before);
  // Goes further than comparing files, which would miss an apply that wrote the same bytes again.
  EXPECT_EQ(intruder.folder.applies(), 0u);
}

TEST_P(Scenario, ConcurrentVersionOfOwnPublicationIsNotLost) {
  // b edits n.txt from the version a published before; a's local file still holds a's
  // newer publication, which b never saw.
  Device a("pc-a"), b("pc-b");
  a.folder.set("n.txt", "v0");
  a.folder.set("c.toml", "x = 0\ny = 0\n");
  sync_all({&a, &b});
  a.folder.set("n.txt", "a's v1");
  // a changes only x and b, below, only y, so a merge from the shared version has room for both
  // values, unlike the note, where both replace the whole text.
  a.folder.set("c.toml", "x = 1\ny = 0\n");
  ASSERT_TRUE(a.sync(*store, now));
  b.state.lamport += 10;  // b's clock runs ahead, so its version is newer in the order
  b.folder.set("n.txt", "b's v1");
  b.folder.set("c.toml", "x = 0\ny = 1\n");
  b.state.remote_cache.clear();
  sync::RoundState b_state = b.state;
  // b publishes without having read a's publication (its round saw the older manifest).
  ASSERT_TRUE(b.sync(*store, now));
  sync_all({&a, &b}, 3);
  EXPECT_TRUE(converged({&a, &b}));
  EXPECT_TRUE(tokens_present(*store, test_key(1), {&a, &b}, {"a's v1", "b's v1"}));
  std::string config = *a.folder.content("c.toml");
  EXPECT_NE(config.find("x = 1"), std::string::npos) << config;
  EXPECT_NE(config.find("y = 1"), std::string::npos) << config;
}

// A blob the store holds stands for its content only at the size it was sealed to: listings
// and stats give the size of what was put.
TEST_P(Scenario, ListingsAndStatsGiveTheSizeOfWhatWasPut) {
  // The key comes from a different text than the body, which is fine here because only sizes are
  // compared.
  const std::string key = blob_key_of("sized");
  const utils::Bytes body(70001, 0x5a);
  ASSERT_TRUE(store->put(key, body));
  auto stat = store->stat(key);
  // Two layers are checked before the double dereference: that the call succeeded, and that it
  // found the key.
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->size, body.size());
  auto listed = store->list(sync::blobs_prefix());
  ASSERT_TRUE(listed);
  // Exactly one entry also means that initializing the store put nothing under the blob prefix,
  // and it makes front() valid.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().size, body.size());
}

// The store's name becomes part of the test name, so googletest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, Scenario, ::testing::ValuesIn(scenario_stores()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace drel::test
