/*
 * Runs whole learning rounds of simulated devices against a shared in-memory or folder store and
 * checks the tables, state and uploads they leave. A test writes a table on one device, runs
 * rounds so that lanes travel through the store, then compares the rows that the devices end up
 * with. Clocks are moved by hand between rounds, and faults are injected through the store, the
 * file system or the fake core. Order matters throughout: a device can merge only what a peer
 * published before its round began, and log or store counters are cleared just before the step
 * they are meant to measure.
 */
#include "drel-sync/learn/learn_round.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "backends/folder_backend.h"
#include "backends/memory_backend.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/edit_sessions.h"
#include "drel-sync/learn/materialize.h"
#include "drel-sync/learn/testing/learn_device.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

using test::MemoryBackend;
using test::StorageOp;
using testing::FailingTableWrite;
using testing::freq_table;
using testing::kTempHead;
using testing::LearnDevice;

// The store and the log live as long as one test, so devices created in a test body share them and
// nothing carries over to the next test.
class LearnRounds : public ::testing::Test {
 protected:
  // The sink captures this fixture and appends to `log`, so it must be taken down before the
  // fixture's members go; the destructor body does that.
  LearnRounds() {
    utils::set_stderr_sink_for_tests([this](std::string_view line) { log += line; });
  }
  ~LearnRounds() override { utils::set_stderr_sink_for_tests({}); }

  // Being a fatal assertion inside a helper, a failure here ends this call and not the test, so
  // later expectations may fail as a consequence. Read the first failure in the output.
  void round(LearnDevice& device) {
    auto outcome = device.round(store);
    ASSERT_TRUE(outcome) << device.context.device_id << ": " << outcome.error();
  }
  // Every device runs a round, twice over, so each has seen the others' latest lanes.
  void settle(std::initializer_list<LearnDevice*> devices) {
    // One pass is not enough: with the order A, B, an edit on B is published after A has already
    // run, and A picks it up in the second pass. The clock moves before each round so that
    // successive rounds carry different times.
    for (int pass = 0; pass < 2; ++pass) {
      for (LearnDevice* device : devices) {
        device->context.now += 60;
        round(*device);
      }
    }
  }

  MemoryBackend store;
  std::string log;
};

using Rows = std::map<std::string, std::string>;

// Increments are measured against the table as last synced, not taken from the totals. From a
// shared 3, A's 5 is +2 and B's 4 is +1, so both end at 6; taking the larger total would give 5
// and adding the totals 9.
TEST_F(LearnRounds, AFrequencyRowReachesThePeerAndIncrementsOnBothAddUp) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  settle({&a, &b});
  EXPECT_EQ(b.rows("pinyin/freq"), (Rows{{"ni\t你", "3|1"}}));

  a.write_table("pinyin/freq", freq_table({{"ni 你", 5}}));  // +2 on A
  b.write_table("pinyin/freq", freq_table({{"ni 你", 4}}));  // +1 on B
  settle({&a, &b});
  EXPECT_EQ(a.rows("pinyin/freq"), (Rows{{"ni\t你", "6|1"}}));
  EXPECT_EQ(b.rows("pinyin/freq"), (Rows{{"ni\t你", "6|1"}}));

  // Quiet rounds: no table or state file changes and nothing new goes to the store.
  const std::string table_a = a.table_text("pinyin/freq"), table_b = b.table_text("pinyin/freq");
  // The generations are taken after the devices have settled, so a needless republish in the quiet
  // rounds would show as a higher number even if the table text stayed the same.
  const auto gen_a = a.state.index_gen, gen_b = b.state.index_gen;
  store.clear_log();
  for (int i = 0; i < 3; ++i) {
    round(a);
    round(b);
  }
  EXPECT_EQ(store.count(StorageOp::Put), 0u);
  EXPECT_EQ(a.table_text("pinyin/freq"), table_a);
  EXPECT_EQ(b.table_text("pinyin/freq"), table_b);
  EXPECT_EQ(a.state.index_gen, gen_a);
  EXPECT_EQ(b.state.index_gen, gen_b);
}

// C writes "ni" back at 1, the value it already had, which adds nothing. The results are ni 1+3=4,
// hao 2+5=7 and ma 1, although B and C edited from the same starting table without seeing each
// other.
TEST_F(LearnRounds, ThreeDevicesConvergeOnTheSumOfTheirIncrements) {
  LearnDevice a("pc-a"), b("pc-b"), c("pc-c");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 1}, {"hao 好", 2}}));
  settle({&a, &b, &c});
  b.write_table("pinyin/freq", freq_table({{"ni 你", 4}, {"hao 好", 2}}));                // ni +3
  c.write_table("pinyin/freq", freq_table({{"ni 你", 1}, {"hao 好", 7}, {"ma 吗", 1}}));  // hao +5, ma new
  settle({&a, &b, &c});
  const Rows expected{{"hao\t好", "7|1"}, {"ma\t吗", "1|1"}, {"ni\t你", "4|1"}};
  for (LearnDevice* d : {&a, &b, &c}) EXPECT_EQ(d->rows("pinyin/freq"), expected) << d->context.device_id;
}

// Leaving out a row that was in the last synced table counts as a deletion. A and C still hold
// "ta" when B drops it, and their copies must not bring it back.
TEST_F(LearnRounds, ARemovedRowDisappearsEverywhere) {
  LearnDevice a("pc-a"), b("pc-b"), c("pc-c");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}, {"ta 他", 2}}));
  settle({&a, &b, &c});
  b.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  settle({&a, &b, &c});
  for (LearnDevice* d : {&a, &b, &c})
    EXPECT_EQ(d->rows("pinyin/freq"), (Rows{{"ni\t你", "3|1"}})) << d->context.device_id;
}

// Here the rows do not add up: 10 lowered to 3 must arrive as 3, so neither a sum (13) nor a
// maximum (10) is acceptable. `rows` lists the second number column first, hence "2|3|100" for a
// line written as 3, 2, 100.
TEST_F(LearnRounds, ALoweredWeightWinsWithItsFreshStamp) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/temp", std::string(kTempHead) + "ni\t你\t10\t2\t100\n");
  settle({&a, &b});
  EXPECT_EQ(b.rows("pinyin/temp"), (Rows{{"ni\t你", "2|10|100"}}));
  b.write_table("pinyin/temp", std::string(kTempHead) + "ni\t你\t3\t2\t100\n");
  settle({&a, &b});
  EXPECT_EQ(a.rows("pinyin/temp"), (Rows{{"ni\t你", "2|3|100"}}));
  EXPECT_EQ(b.rows("pinyin/temp"), (Rows{{"ni\t你", "2|3|100"}}));
}

// The round fails after some tables are on disk and before others are, so the state has to tell
// them apart. The three groups give one table written before the failure, one at it and one after
// it.
TEST_F(LearnRounds, AFailedTableWriteIsSettledAtTheNextRoundWithoutDoublingCounts) {
  LearnDevice a("pc-a"), b("pc-b");
  for (auto folder : {"pinyin", "wubi", "zhuyin"}) {
    std::filesystem::create_directories(a.context.userdata_dir / "data" / folder);
    std::filesystem::create_directories(b.context.userdata_dir / "data" / folder);
    a.write_table(std::string(folder) + "/freq", freq_table({{"ni 你", 2}}));
  }
  round(a);
  round(b);  // B's first round records nothing yet: A's lane arrives with it
  for (auto folder : {"pinyin", "wubi", "zhuyin"}) EXPECT_EQ(b.rows(std::string(folder) + "/freq").size(), 1u);
  for (auto folder : {"pinyin", "wubi", "zhuyin"})
    a.write_table(std::string(folder) + "/freq", freq_table({{"ni 你", 5}}));
  a.context.now += 60;
  round(a);

  // The second table write fails: pinyin already shows A's new 5 while wubi keeps its old 2, which
  // the two row checks below confirm.
  FailingTableWrite disk(2);
  b.context.now += 60;
  auto failed = b.round(store, LearnRoundIo{&disk, &platform::system_random()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("写入 ")) << failed.error();
  EXPECT_EQ(b.rows("pinyin/freq"), (Rows{{"ni\t你", "5|1"}}));
  EXPECT_EQ(b.rows("wubi/freq"), (Rows{{"ni\t你", "2|1"}}));

  // The search below looks through everything logged so far, so earlier output is dropped to prove
  // that the message comes from this round.
  log.clear();
  b.context.now += 60;
  round(b);
  EXPECT_NE(log.find("上次物化未写成，沿用已提交状态: wubi/freq、zhuyin/freq"), std::string::npos) << log;
  settle({&a, &b});
  settle({&a, &b});
  // A's growth is 3, from 2 to 5. Applying it a second time to a table whose first write succeeded
  // would give 8, and losing it for the others would leave 2.
  for (auto folder : {"pinyin", "wubi", "zhuyin"}) {
    EXPECT_EQ(a.rows(std::string(folder) + "/freq"), (Rows{{"ni\t你", "5|1"}})) << folder;
    EXPECT_EQ(b.rows(std::string(folder) + "/freq"), (Rows{{"ni\t你", "5|1"}})) << folder;
  }
}

// Keeps the state file as it is when the first table lands: no save comes between the table
// writes and the round's last save, so this is what a kill right after the writes leaves.
class StateAtFirstTableWrite : public platform::FileSystem {
 public:
  explicit StateAtFirstTableWrite(std::filesystem::path state) : state_(std::move(state)) {}
  platform::SysResult<void> rename_at(int from_dir, const std::string& from, int to_dir,
                                      const std::string& to) override {
    // The state is read before the rename goes through, and `kept` being set stops later table
    // writes from replacing it. Renames of other files, the state file's own among them, do not
    // match the suffix.
    if (to.ends_with(".table.yaml") && !kept) kept = utils::testing::read_text(state_);
    return FileSystem::rename_at(from_dir, from, to_dir, to);
  }
  // Stays empty when no table was renamed, which the test checks before using it.
  std::optional<std::string> kept;

 private:
  std::filesystem::path state_;
};

// Compares two ways to the same state: the round's own ending, and a restart from the file kept at
// the first table write followed by settling the pending rewrite. They must agree, or a kill at
// that point would change what the device later publishes.
TEST_F(LearnRounds, ARoundKilledAfterItsTableWritesSettlesToWhatItsLastSaveStores) {
  LearnDevice a("pc-a"), b("pc-b");
  std::filesystem::create_directories(b.context.userdata_dir / "data" / "wubi");
  for (auto group : {"pinyin/freq", "wubi/freq"}) a.write_table(group, freq_table({{"ni 你", 2}}));
  b.write_table("pinyin/freq", freq_table({{"ma 吗", 1}}));
  settle({&a, &b});
  a.write_table("pinyin/freq", freq_table({{"ni 你", 5}}));
  a.context.now += 60;
  round(a);
  // B's own edit is published in the same round that rewrites both its tables.
  b.write_table("pinyin/freq", b.table_text("pinyin/freq") + "ta\t他\t1\t1\n");
  const auto state_file = learn_state_dir(b.context.state_dir, b.context.library) / kLearnStateFileName;
  StateAtFirstTableWrite disk(state_file);
  b.context.now += 60;
  const std::uint64_t gen_before = b.state.index_gen;
  auto outcome = b.round(store, LearnRoundIo{&disk, &platform::system_random()});
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(disk.kept);
  // Proves that B published in this round, so the comparison at the end also covers the new index
  // and not just the tables.
  EXPECT_GT(b.state.index_gen, gen_before);

  // The tables stay as the finished round wrote them and the state file goes back in time, which
  // is the mix a kill leaves. The stream is a temporary, so it is flushed and closed before the
  // load on the next line.
  std::ofstream(state_file, std::ios::binary | std::ios::trunc) << *disk.kept;
  auto left = load_own_learn_state(b.context);
  ASSERT_TRUE(left) << left.error();
  ASSERT_TRUE(left->pending);
  ASSERT_TRUE(resolve_pending_materialization(b.context, *left));
  // The finished round sets its time after the kept copy was made, and settling the tables does
  // not restore it. It is levelled here so that the comparison covers every other member.
  left->last_ok = b.state.last_ok;
  EXPECT_EQ(*left, b.state);
}

TEST_F(LearnRounds, ATableOpenInTheCoreIsSkippedAndLeftUntouched) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  round(a);
  b.write_table("pinyin/freq", freq_table({{"hao 好", 1}}));
  b.core.open_files = {"pinyin/freq.table.yaml"};
  const std::string before = b.table_text("pinyin/freq");
  round(b);
  EXPECT_NE(log.find("pinyin/freq 正在被编辑，本轮跳过该组学习数据"), std::string::npos) << log;
  EXPECT_EQ(b.table_text("pinyin/freq"), before);
  // The open table is noticed from the list of edit sessions, before any edit is requested, so the
  // core sees no begin for it.
  EXPECT_EQ(b.core.count("data.beginEdit"), 0u);

  b.core.open_files.clear();
  round(b);
  // The skipped round lost nothing: B's own "hao" row and A's "ni" row are both there once the
  // table is closed.
  EXPECT_EQ(b.rows("pinyin/freq"), (Rows{{"hao\t好", "1|1"}, {"ni\t你", "3|1"}}));
}

TEST_F(LearnRounds, ARefusedOrTimedOutBeginEditSkipsTheGroup) {
  // A refusal worded like the time-out is still a refusal: only the unanswered begin is ended.
  for (const CoreFailure& refusal :
       {CoreFailure{"核心忙"}, CoreFailure{"等待核心回应超时"}, CoreFailure{"等待核心回应超时", true}}) {
    LearnDevice a("pc-a"), b("pc-b");
    // A store and devices per case keep one refusal from affecting the next. The fixture's `round`
    // is bound to the shared store, so rounds are run directly here.
    MemoryBackend fresh_store;
    a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
    ASSERT_TRUE(a.round(fresh_store));
    b.write_table("pinyin/freq", freq_table({{"hao 好", 1}}));
    const std::string before = b.table_text("pinyin/freq");
    b.core.refuse_begin["pinyin/freq.table.yaml"] = refusal;
    // The second and third cases log the same text, so without clearing, the second one's message
    // would satisfy the check for the third.
    log.clear();
    ASSERT_TRUE(b.round(fresh_store));
    EXPECT_NE(log.find("核心拒绝开始编辑 pinyin/freq.table.yaml，本轮跳过该组: " + refusal.text), std::string::npos);
    EXPECT_EQ(b.table_text("pinyin/freq"), before) << refusal.text;
    EXPECT_EQ(b.core.count("data.endEdit"), refusal.may_have_taken_effect ? 1u : 0u) << refusal.text;
  }
}

// A round that published its lane and then failed (the core refused to list its edit sessions)
// keeps what it published: the next round, with nothing new, publishes nothing.
TEST_F(LearnRounds, ALaneStaysPublishedWhenTheRoundFailsAfterwards) {
  LearnDevice a("pc-a");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  round(a);
  a.write_table("pinyin/freq", freq_table({{"ni 你", 5}}));
  a.context.now += 60;
  auto skipped = a.prepare(store);
  ASSERT_TRUE(skipped) << skipped.error();
  a.core.refuse_sessions = true;
  // Called directly, with the preparation done above, so that the refusal hits after the lane has
  // been published and before any table is edited.
  auto failed = run_learn_round(a.context, a.core, store, testing::test_files_key(), a.state, *skipped,
                                LearnRoundIo{.memo = &a.memo});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "查询编辑会话失败: 核心忙");
  // Generation 2 is in the store although the round reported failure: the first round made 1 and
  // the edit from 3 to 5 made 2. The state must remember this, or the next round would publish
  // again.
  ASSERT_TRUE(store.peek(learn_index_key("pc-a", 2)));

  a.core.refuse_sessions = false;
  a.context.now += 60;
  store.clear_log();
  round(a);
  EXPECT_EQ(store.count(StorageOp::Put), 0u);
  EXPECT_EQ(a.state.index_gen, 2u);
}

TEST(EditSessions, EndIsRetriedOnceAndBothFailuresReported) {
  struct Failing : LearnCoreRequests {
    std::expected<utils::json::Value, CoreFailure> request(std::string_view method, utils::json::Value) override {
      ++calls;
      return std::unexpected(CoreFailure{std::string(method) + " 失败"});
    }
    int calls = 0;
  } core;
  auto failures = end_table_edits(core, {"pinyin/freq.table.yaml"});
  // Two calls are the first try and its one retry, and they yield a single message. This is
  // checked before the query below, which adds to the same counter.
  EXPECT_EQ(core.calls, 2);
  EXPECT_EQ(failures, (std::vector<std::string>{"结束编辑 pinyin/freq.table.yaml 失败: data.endEdit 失败"}));
  auto queried = query_edit_sessions(core, {LearnGroup{"pinyin/freq", LearnKind::Freq, {}}});
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error(), "查询编辑会话失败: data.editSessions 失败");
  Failing quiet;
  // With no groups there is nothing to ask about, so the query succeeds without a request even on
  // a core that fails every one.
  EXPECT_TRUE(query_edit_sessions(quiet, {}));
  EXPECT_EQ(quiet.calls, 0);
}

// With its state gone, A finds its table and its old lane both holding 3. It must take the lane
// over as its own; treating the table as new growth would give 6.
TEST_F(LearnRounds, ADeviceThatLostItsStateClaimsItsOwnLaneWithoutInflation) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  b.write_table("pinyin/freq", freq_table({{"hao 好", 2}}));
  settle({&a, &b});
  std::filesystem::remove_all(a.context.state_dir);
  settle({&a, &b});
  EXPECT_EQ(a.last_mode, "Claim { dev: \"pc-a\", old_counted: false }");
  const Rows expected{{"hao\t好", "2|1"}, {"ni\t你", "3|1"}};
  EXPECT_EQ(a.rows("pinyin/freq"), expected);
  EXPECT_EQ(b.rows("pinyin/freq"), expected);
}

TEST_F(LearnRounds, ANewKeyOnTheSameStoreRejoinsCountingOnlyGrowth) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  b.write_table("pinyin/freq", freq_table({{"ni 你", 0}, {"hao 好", 2}}));
  settle({&a, &b});
  // B's table stood at 3 after settling, so this 4 is one more. Under the new key the result must
  // be 3+1=4, while counting B's whole table beside A's would give 7.
  b.write_table("pinyin/freq", freq_table({{"ni 你", 4}, {"hao 好", 2}}));  // +1 while the key changes

  MemoryBackend new_store;
  // Just the part after the last line feed differs from before. `split_library` takes that as the
  // key and the rest as the id, which is how a device can find its earlier state for the same
  // store.
  for (LearnDevice* d : {&a, &b}) d->context.library = "webdav\nhttp://store\nCHECK-2";
  // A starts the new store explicitly, while B is given no start and has to work out from its
  // earlier state that it is rejoining.
  ASSERT_TRUE(initialise_learn_state(a.context, a.core, a.state, LearnStart::reset_by_me(), new_store,
                                     testing::test_files_key()));
  for (int i = 0; i < 2; ++i) {
    for (LearnDevice* d : {&a, &b}) {
      d->context.now += 60;
      auto outcome = d->round(new_store);
      ASSERT_TRUE(outcome) << outcome.error();
    }
  }
  EXPECT_EQ(b.last_mode, "Rejoin");
  const Rows expected{{"hao\t好", "2|1"}, {"ni\t你", "4|1"}};
  EXPECT_EQ(a.rows("pinyin/freq"), expected);
  EXPECT_EQ(b.rows("pinyin/freq"), expected);
}

TEST_F(LearnRounds, ADeviceIdChangeMovesTheLaneAndNoPeerCountsItTwice) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  settle({&a, &b});
  a.context.device_id = "pc-a2";
  a.context.now += 60;
  auto moved = a.round(store);
  ASSERT_TRUE(moved) << moved.error();
  // The lanes come from the listing taken before the move, without the id deleted in it.
  EXPECT_TRUE(moved->lanes.empty());
  EXPECT_TRUE(a.state.retire.empty());
  // "pc-a" is also the beginning of "pc-a2", so this shows as well that the old lane's prefix does
  // not match the new lane's objects.
  EXPECT_TRUE(store.list(lane_prefix("pc-a"))->empty());
  EXPECT_FALSE(store.list(lane_prefix("pc-a2"))->empty());
  settle({&a, &b});
  EXPECT_EQ(b.rows("pinyin/freq"), (Rows{{"ni\t你", "3|1"}}));
  EXPECT_EQ(a.rows("pinyin/freq"), (Rows{{"ni\t你", "3|1"}}));
  // B must forget the old id too; its count now arrives through "pc-a2", and keeping both would
  // make 6 out of 3.
  EXPECT_FALSE(b.state.peer_seen.contains("pc-a"));
}

TEST_F(LearnRounds, AFirstRoundWithoutLearningDataCreatesNoLaneButCountsAsDone) {
  LearnDevice a("pc-a");
  round(a);
  EXPECT_EQ(store.count(StorageOp::Put), 0u);
  EXPECT_FALSE(a.state.own_index);
  // An empty round still records its time, so having nothing to publish is not mistaken for a
  // round that never finished.
  EXPECT_EQ(a.state.last_ok, a.context.now);
}

TEST_F(LearnRounds, AReceiveOnlyDevicePublishesNothingButRebuildsItsTables) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  round(a);
  b.context.access = LearnAccess::ReceiveOnly;
  b.write_table("pinyin/freq", freq_table({{"hao 好", 1}}));
  // A's upload is in the log by now, so it is cleared to leave B's round alone in the count.
  store.clear_log();
  round(b);
  EXPECT_EQ(store.count(StorageOp::Put), 0u);
  EXPECT_EQ(b.rows("pinyin/freq"), (Rows{{"hao\t好", "1|1"}, {"ni\t你", "3|1"}}));
}

// Failing to delete the old lane is a warning and not an error: the round succeeds, the old id
// stays in `retire`, and a later round tries again once the fault is lifted.
TEST_F(LearnRounds, ARetiredLaneThatCannotBeDeletedStaysForTheNextRound) {
  LearnDevice a("pc-a");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  round(a);
  a.context.device_id = "pc-a2";
  store.fail_next(StorageOp::Remove, lane_prefix("pc-a"), StorageError{StorageError::Kind::Fatal, "坏了", false}, -1);
  auto moved = a.round(store);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(a.state.retire, (std::vector<std::string>{"pc-a"}));
  ASSERT_EQ(moved->warnings.size(), 1u);
  EXPECT_TRUE(moved->warnings[0].starts_with("删除旧号 pc-a 的学习数据失败: ")) << moved->warnings[0];
  // The old lane is still in the store and so still reported, unlike after a successful move,
  // where the outcome lists no lanes.
  EXPECT_TRUE(moved->lanes.contains("pc-a"));
  store.clear_faults();
  auto again = a.round(store);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(a.state.retire.empty());
  EXPECT_TRUE(store.list(lane_prefix("pc-a"))->empty());
}

TEST_F(LearnRounds, ThreeDevicesConvergeOverAFolderStore) {
  utils::testing::TempFolder root;
  test::FolderBackend folder_store(root.path());
  LearnDevice a("pc-a"), b("pc-b"), c("pc-c");
  // Same two passes as `settle`, which is bound to the memory store. The edits below are +3 on B
  // and +1 on C over a shared 2, giving 6.
  auto settle_on_folder = [&] {
    for (int pass = 0; pass < 2; ++pass) {
      for (LearnDevice* d : {&a, &b, &c}) {
        d->context.now += 60;
        auto outcome = d->round(folder_store);
        ASSERT_TRUE(outcome) << outcome.error();
      }
    }
  };
  a.write_table("pinyin/freq", freq_table({{"ni 你", 2}}));
  settle_on_folder();
  b.write_table("pinyin/freq", freq_table({{"ni 你", 5}}));
  c.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  settle_on_folder();
  for (LearnDevice* d : {&a, &b, &c})
    EXPECT_EQ(d->rows("pinyin/freq"), (Rows{{"ni\t你", "6|1"}})) << d->context.device_id;
}

// An object the own index names but the store no longer holds (an upload lost on the way, a
// deletion by hand) leaves every peer unable to read the lane: the next round uploads it
// again. A month kept while statistics sync is off has no bytes here and stays as it is.
TEST_F(LearnRounds, AnObjectTheOwnLaneLostIsUploadedAgain) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  std::filesystem::create_directories(a.context.userdata_dir / "data" / "stats");
  std::ofstream(a.context.userdata_dir / "data" / "stats" / "2024-01.toml") << "[days]\n\"01\" = 3\n";
  round(a);
  ASSERT_TRUE(a.state.own_index);
  // A copy, so that it can be compared with the index after later rounds have replaced it.
  const auto named = a.state.own_index->objects;
  // The index maps a readable name to a hash, and the object's name in the store is derived from
  // that hash with the files key, so the lookup goes through both steps.
  const auto stored = [&](const std::string& name) {
    return learn_object_key("pc-a", object_name(testing::test_files_key(), named.at(name)));
  };
  ASSERT_TRUE(store.peek(stored("pinyin/freq.base")));
  ASSERT_TRUE(store.remove(stored("pinyin/freq.base")));
  const auto gen = a.state.index_gen;

  a.context.now += 60;
  round(a);
  EXPECT_TRUE(store.peek(stored("pinyin/freq.base")));
  EXPECT_EQ(a.state.own_index->objects, named);
  // The content is unchanged, so the index names the same objects, yet the generation still rises
  // by one with the repair.
  EXPECT_EQ(a.state.index_gen, gen + 1);
  settle({&b});
  EXPECT_EQ(b.rows("pinyin/freq"), (Rows{{"ni\t你", "3|1"}}));

  a.context.content.stats = false;
  ASSERT_TRUE(store.remove(stored("stats/2024-01.toml")));
  store.clear_log();
  for (int i = 0; i < 2; ++i) round(a);
  // With statistics off, the lost month cannot be uploaded again. The rounds must neither retry
  // it, nor drop it from the index, nor raise the generation.
  EXPECT_EQ(store.count(StorageOp::Put), 0u);
  EXPECT_EQ(a.state.own_index->objects, named);
  EXPECT_EQ(a.state.index_gen, gen + 1);
}

}  // namespace
}  // namespace drel::sync
