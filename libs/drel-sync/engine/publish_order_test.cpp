// The manifest goes out before the user folder is written. These are the ways that order can
// be cut short: the folder refusing or failing the batch after publishing, and the service
// dying between the two, with or without the user editing the file before the next round.
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/engine/conflict_names.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/sha256.h"

namespace drel::test {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kBoth = "a = 2\nb = 2";

class PublishOrderTest : public ::testing::Test {
 protected:
  // Both devices hold f.toml and n.txt; then a changes key a and n.txt, b changes key b.
  void SetUp() override {
    ASSERT_TRUE(sync::init_remote_store(store, test_key(1)));
    a.folder.set("f.toml", "a = 1\nb = 1\n");
    a.folder.set("n.txt", "old");
    sync_ok(a);
    sync_ok(b);
    a.folder.set("f.toml", "a = 2\nb = 1\n");
    a.folder.set("n.txt", "new");
    sync_ok(a);
    b.folder.set("f.toml", "a = 1\nb = 2\n");
  }

  void sync_ok(Device& device) {
    auto outcome = device.sync(store, kNow);
    ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  }

  std::vector<std::string> conflict_copies(const Device& device) const {
    std::vector<std::string> copies;
    for (const auto& [path, content] : device.folder.files()) {
      if (path.find(sync::kConflictMarker) != std::string::npos) copies.push_back(content);
    }
    return copies;
  }

  std::uint64_t newest_generation(const std::string& device) {
    std::uint64_t newest = 0;
    auto listed = store.list(sync::device_prefix(device));
    EXPECT_TRUE(listed);
    for (const auto& object : listed ? *listed : std::vector<sync::ObjectEntry>{}) {
      if (auto parsed = sync::parse_manifest_key(object.key)) newest = std::max(newest, parsed->gen);
    }
    return newest;
  }

  MemoryBackend store{kNow};
  Device a{"pc-a"}, b{"pc-b"};
};

struct Cut {
  const char* name;
  std::size_t writes_first;  // files the failing batch still wrote
  bool state_lost;           // the service died before saving the state
};

class PublishOrderCuts : public PublishOrderTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(PublishOrderCuts, NothingIsLostAndNoCopyIsNeeded) {
  const Cut& cut = GetParam();
  sync::RoundState before = b.state;
  b.folder.fail_next_apply("[稍后重试]核心正忙", cut.writes_first);
  ASSERT_FALSE(b.sync(store, kNow));
  if (cut.state_lost) {
    b.state = before;
  } else {
    // The publication is recorded (a refused batch may be followed by more of them).
    EXPECT_GT(b.state.gen, before.gen);
    EXPECT_EQ(b.state.gen, newest_generation("pc-b"));
    // ...but a saved entry changes only where the folder holds its version.
    for (const auto& [key, entry] : b.state.files) {
      auto content = b.folder.content(key);
      ASSERT_TRUE(content) << key;
      bool held = entry.hash == sync::ContentHash::of(utils::as_bytes(*content));
      EXPECT_TRUE(held || entry == before.files.at(key)) << key;
    }
  }
  sync_ok(b);
  sync_ok(a);
  sync_ok(b);
  for (Device* device : {&a, &b}) {
    EXPECT_EQ(device->folder.content("f.toml"), kBoth) << device->id();
    EXPECT_EQ(device->folder.content("n.txt"), "new") << device->id();
    EXPECT_TRUE(conflict_copies(*device).empty()) << device->id();
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, PublishOrderCuts,
                         ::testing::Values(Cut{"Refused", 0, false}, Cut{"FailedMidway", 1, false},
                                           Cut{"KilledBeforeTheApply", 0, true}, Cut{"KilledMidway", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublishOrderTest, AFailedPutLeavesTheFolderAsItWas) {
  store.fail_next(StorageOp::Put, sync::devices_prefix(), sync::StorageError::transient("HTTP 503"));
  auto files = b.folder.files();
  ASSERT_FALSE(b.sync(store, kNow));
  EXPECT_EQ(b.folder.files(), files);
  sync_ok(b);
  sync_ok(a);
  EXPECT_EQ(a.folder.content("f.toml"), kBoth);
  EXPECT_EQ(b.folder.content("f.toml"), kBoth);
}

// The batch refused (once, or twice in a row), or the service killed right after publishing,
// before the batch began: the file keeps the content the round merged from, and the user edits
// it again while the other device changes the published merge, and changes it again and again:
// that content is the base of the next merge, so both edits meet without a copy. Also when the
// other device collects past the collection age before this device's next round.
struct RefusedBatches {
  const char* name;
  int refusals;
  bool collected;
  bool killed = false;
};

class RefusedBatchEdits : public PublishOrderTest, public ::testing::WithParamInterface<RefusedBatches> {};

TEST_P(RefusedBatchEdits, AnEditAfterARefusedBatchMergesFromTheContentItReplaced) {
  const RefusedBatches& refused = GetParam();
  for (int i = 0; i < refused.refusals; ++i) {
    sync::RoundState before = b.state;
    if (refused.killed) {
      b.journal.fail_began("killed");
      b.journal.fail_write("killed", 1);
    } else {
      b.folder.fail_next_apply("[稍后重试]核心正忙");
    }
    ASSERT_FALSE(b.sync(store, kNow));
    b.journal.clear_failure();
    if (refused.killed) b.state = std::move(before);
  }
  b.folder.set("f.toml", "a = 1\nb = 2\nc = 3\n");
  sync::RoundOptions options;
  options.now = refused.collected ? kNow + 8 * 86400 : kNow;
  options.run_gc = refused.collected;
  store.set_now(static_cast<std::int64_t>(options.now));
  auto outcome = a.sync_with(store, options);
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  ASSERT_EQ(a.folder.content("f.toml"), kBoth);
  for (std::string_view text : {"a = 2\nb = 5\n", "a = 3\nb = 5\n", "a = 4\nb = 5\n", "a = 5\nb = 5\n"}) {
    a.folder.set("f.toml", std::string(text));
    sync_ok(a);
  }
  sync_ok(b);
  sync_ok(a);
  for (Device* device : {&a, &b}) {
    EXPECT_EQ(device->folder.content("f.toml"), "a = 5\nb = 5\nc = 3") << device->id();
    EXPECT_TRUE(conflict_copies(*device).empty()) << device->id();
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedBatchEdits,
                         ::testing::Values(RefusedBatches{"Once", 1, false}, RefusedBatches{"Twice", 2, false},
                                           RefusedBatches{"OnceThenACollection", 1, true},
                                           RefusedBatches{"TwiceThenACollection", 2, true},
                                           RefusedBatches{"KilledBeforeTheBatch", 1, false, true},
                                           RefusedBatches{"KilledBeforeTheBatchThenACollection", 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the service dies, the round that merged b's edit with a's version before the state
// was saved; `in_folder` is what the folder then holds. Before the manifest went out, or once
// the batch's record is down, the next round knows which of the two the user's edit was made
// from; in between the folder shows it when it still holds one of the two, and otherwise the
// edit takes the lost round's merge in before it goes out, so a's change is neither reverted
// nor taken for one of b's.
enum class Kill { BeforeTheManifest, InTheBatch, AfterTheBatch, AfterTheRound };

struct KnownCut {
  const char* name;
  Kill kill;
  std::string_view in_folder;
};

class KnownCuts : public PublishOrderTest, public ::testing::WithParamInterface<KnownCut> {};

TEST_P(KnownCuts, AnEditAfterTheKillMergesWithoutCopies) {
  const KnownCut& cut = GetParam();
  sync::RoundState before = b.state;
  if (cut.kill == Kill::BeforeTheManifest) b.journal.fail_write("killed");
  if (cut.kill == Kill::InTheBatch) {
    b.folder.fail_next_apply("killed");
    b.journal.fail_write("killed", 1);
  }
  if (cut.kill == Kill::AfterTheBatch) b.journal.fail_write("killed", 1);
  (void)b.sync(store, kNow);
  b.journal.clear_failure();
  b.folder.clear_apply_failure();
  b.state = before;
  ASSERT_EQ(b.folder.content("f.toml"), cut.in_folder);
  std::string edited(cut.in_folder);
  edited.replace(edited.find("b = 2"), 5, "b = 3");
  b.folder.set("f.toml", edited);
  sync_ok(a);
  a.folder.set("f.toml", "a = 3\nb = 2\n");
  sync_ok(a);
  for (int pass = 0; pass < 2; ++pass) {
    sync_ok(b);
    sync_ok(a);
  }
  for (Device* device : {&a, &b}) {
    EXPECT_EQ(device->folder.content("f.toml"), "a = 3\nb = 3") << device->id();
    EXPECT_TRUE(conflict_copies(*device).empty()) << device->id();
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, KnownCuts,
                         ::testing::Values(KnownCut{"BeforeTheManifest", Kill::BeforeTheManifest, "a = 1\nb = 2\n"},
                                           KnownCut{"InTheBatch", Kill::InTheBatch, "a = 1\nb = 2\n"},
                                           KnownCut{"AfterTheBatch", Kill::AfterTheBatch, kBoth},
                                           KnownCut{"AfterTheRound", Kill::AfterTheRound, kBoth}),
                         [](const auto& info) { return std::string(info.param.name); });

// A round that writes the folder without a record of its own (receiving only) leaves the
// record of a batch cut short in doubt, without the steps its own writes would make misleading.
TEST_F(PublishOrderTest, ARoundThatWritesWithoutARecordDropsTheStepsOfTheLastOne) {
  sync::RoundState before = b.state;
  b.folder.fail_next_apply("killed");
  b.journal.fail_write("killed", 1);
  ASSERT_FALSE(b.sync(store, kNow));
  b.folder.clear_apply_failure();
  b.journal.clear_failure();
  b.state = before;
  ASSERT_TRUE(b.journal.record() && b.journal.record()->writing);
  EXPECT_FALSE(b.journal.record()->batch.empty());

  a.folder.set("n.txt", "newer");
  sync_ok(a);
  sync::RoundOptions options;
  options.now = kNow;
  options.receive_only = true;
  auto outcome = b.sync_with(store, options);
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  ASSERT_EQ(b.folder.content("n.txt"), "newer");
  ASSERT_TRUE(b.journal.record());
  EXPECT_TRUE(b.journal.record()->writing);
  EXPECT_TRUE(b.journal.record()->batch.empty());
}

// Rounds that publish and then lose their state leave generations whose "prev" links lead back
// to the saved one: this device's own, not a second installation under its id.
TEST(OwnGenerations, RoundsThatLostTheirStateAreNoCollision) {
  MemoryBackend store{kNow};
  ASSERT_TRUE(sync::init_remote_store(store, test_key(1)));
  Device a("pc-a");
  a.folder.set("n.txt", "0");
  ASSERT_TRUE(a.sync(store, kNow));
  sync::RoundState saved = a.state;
  for (int lost = 1; lost <= 3; ++lost) {
    a.folder.set("n.txt", std::to_string(lost));
    ASSERT_TRUE(a.sync(store, kNow));
    a.state = saved;
  }
  auto outcome = a.sync(store, kNow);
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());

  Device twin("pc-a");
  twin.folder.set("other.txt", "x");
  auto collision = twin.sync(store, kNow);
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error(), sync::SyncError::device_id_in_use("pc-a"));
}

}  // namespace
}  // namespace drel::test
