/*
 * Runs the learning-state commands against a memory store and a state folder on disk, then reads
 * both back. The fixture sets up a joined device "pc"; helpers publish lanes straight into the
 * store and save states straight to disk, so a test can begin in the middle of a rename or a
 * claim. The tests then compare the lanes left in the store with the state left on disk, since the
 * commands must keep the two in agreement even when a step fails.
 */
#include "sync/commands/learn_state.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_state_file.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/identity/library_identity.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using test::StorageOp;
using testing::CommandFixture;
using testing::test_key;

// Lanes are sealed with this subkey of the fixture's key, the same derivation the commands use, so
// they can open what the helpers publish.
const sync::SecretKey kFiles = sync::derive_subkey(test_key(), sync::SubkeyPurpose::Files);
const std::string kOwner(32, 'a');

// A freq contribution of one row, as a device "pc" would have recorded it.
std::string freq_contribution(std::uint64_t count) {
  sync::Contribution c = sync::empty_contribution(sync::LearnKind::Freq);
  // The row is keyed by the same code and word that its value repeats; `count` is what makes two
  // contributions differ.
  c.upserts[{"ni", "你"}] = sync::Upsert{"ni", "你", sync::Stamp{5, "pc"}, {"1"}, count};
  return sync::format_contribution(c);
}

// A joined device "pc" of a WebDAV library whose store is the fixture's memory store.
class LearnStateSteps : public ::testing::Test {
 protected:
  LearnStateSteps() {
    f.with_password();
    f.with_key();
    f.runner().sync_state = new_sync_state("pc", IdSource::Name);
    f.runner().sync_state.identity_confirmed = true;
    // The token is computed from settings and secrets, so the password and the key are set before
    // it.
    library = key_check_token(f.runner().settings, f.runner().secrets).value();
  }

  // The device id is read at each call, so after a rename in a test the context already carries
  // the new id. Fields not named here keep their defaults.
  sync::LearnContext context() {
    return sync::LearnContext{
        .state_dir = f.runner().config.state_dir, .device_id = f.runner().sync_state.device, .library = library};
  }
  bool has_state() { return sync::learn_state_exists(f.runner().config.state_dir, library); }
  // Throws when there is no readable state, which fails the test at that point.
  sync::LearnState saved() { return sync::load_own_learn_state(context()).value(); }
  // A failed ASSERT leaves this helper and not the calling test, though the test is still marked
  // as failed.
  void save(const sync::LearnState& state) { ASSERT_TRUE(sync::save_learn_state(context(), state).has_value()); }

  // Device `id`'s lane holding one freq group, published by the installation `owner`.
  sync::Index publish_lane(const std::string& id, const std::string& owner, std::uint64_t count = 3) {
    std::map<std::string, utils::Bytes> files{{"pinyin/freq.base", utils::to_bytes(freq_contribution(count))}};
    // No previous index is passed, so the lane is published from scratch; the returned index is
    // what a state holds as its own_index.
    return sync::publish_lane_index(*f.store, kFiles, id, owner, std::nullopt, files, {}).value();
  }
  std::set<std::string> lanes() { return sync::list_learn_lanes(*f.store).value(); }

  // This device with a published lane under "pc", then moved to "laptop".
  sync::LearnState published_then_renamed() {
    sync::LearnState state;
    state.library = library;
    // The group carries the very contribution that the lane below is published with, so state and
    // store agree before the rename.
    state.groups["pinyin/freq"] = sync::GroupState{freq_contribution(3), "", freq_contribution(3), 1, {}};
    state.own_index = publish_lane("pc", kOwner);
    state.index_gen = state.own_index->gen;
    state.device = "pc";
    state.owner_nonce = kOwner;
    // Saved while the device id is still "pc"; only afterwards does the runner move to "laptop".
    // That leaves the saved state one id behind, as renumber_learn_data finds it after a rename.
    save(state);
    f.runner().sync_state.device = "laptop";
    return state;
  }

  CommandFixture f;
  std::string library;
};

TEST_F(LearnStateSteps, StartingNeedsAKeyAndDoesNothingWithoutALibrary) {
  CommandFixture bare{ipc::SyncSettings{}};
  auto without_key = init_learn_state(bare.runner(), sync::LearnStart::fresh(), *bare.store);
  ASSERT_FALSE(without_key);
  // The key's own error text is expected, without the wrapping that a failed initialisation gets.
  EXPECT_EQ(without_key.error(), load_sync_key(bare.runner().secrets).error());

  bare.with_key();  // a key, but no storage configured: no key-check token
  EXPECT_TRUE(init_learn_state(bare.runner(), sync::LearnStart::fresh(), *bare.store));
  EXPECT_FALSE(fs::exists(bare.runner().config.state_dir / "learn"));
}

TEST_F(LearnStateSteps, ANewKeyStartsFromAnEmptyStateOverAnOldOne) {
  sync::LearnState old;
  old.library = library;
  // These leftovers must all vanish: a last success, a seen peer and a group with data.
  old.last_ok = 7;
  old.peer_seen["tablet"] = 2;
  old.groups["pinyin/freq"] = sync::GroupState{freq_contribution(3), "", "", 0, {}};
  save(old);
  ASSERT_TRUE(init_learn_state(f.runner(), sync::LearnStart::reset_by_me(), *f.store));
  // Everything but the library is at its default, so comparing whole states catches any field that
  // survived the reset.
  sync::LearnState expected;
  expected.library = library;
  EXPECT_EQ(saved(), expected);
}

TEST_F(LearnStateSteps, AClaimTakesOverTheLaneSealedWithTheLibrarysKey) {
  const sync::Index index = publish_lane("old", "owner-of-old");
  // The runner takes the claimed id before the state is created, because the state is built for
  // the runner's current device.
  f.runner().sync_state.device = "old";
  ASSERT_TRUE(init_learn_state(f.runner(), sync::LearnStart::claim("old", false), *f.store));
  const sync::LearnState state = saved();
  EXPECT_EQ(state.device, "old");
  EXPECT_EQ(state.own_index, index);
  // The nonce comes from the lane's index: the claiming device goes on as the installation that
  // published it.
  EXPECT_EQ(state.owner_nonce, "owner-of-old");
  EXPECT_EQ(state.groups.at("pinyin/freq").last_base, freq_contribution(3));
}

TEST_F(LearnStateSteps, AFailedStartIsWrappedAndLeavesNoState) {
  // These bytes can't be opened with the files key, so claiming "old" finds a lane but no usable
  // data in it.
  f.store->poke(sync::learn_index_key("old", 1), utils::as_bytes("not a sealed index"));
  struct Case {
    sync::LearnStart start;
    std::string error_begins;
  };
  // The cases fail at different points: reading the claimed lane, checking the id, and replacing
  // the local statistics. The last one has no lane under "nobody" and still gets as far as the
  // core.
  const Case cases[] = {
      {sync::LearnStart::claim("old", false), "初始化学习数据状态失败: 本地文件处理失败：设备 old 的学习数据不可用: "},
      {sync::LearnStart::claim("Bad Id", false), "初始化学习数据状态失败: 本地文件处理失败：设备号不合法: Bad Id"},
      // The claimed months go to the core, which this test's link does not answer.
      {sync::LearnStart::claim("nobody", true), "初始化学习数据状态失败: 认领时替换本机统计失败: no core in this test"},
  };
  for (const Case& c : cases) {
    auto made = init_learn_state(f.runner(), c.start, *f.store);
    ASSERT_FALSE(made) << c.error_begins;
    EXPECT_TRUE(made.error().starts_with(c.error_begins)) << made.error();
    // Checked inside the loop, so a state left by one case can't be blamed on the next.
    EXPECT_FALSE(has_state()) << c.error_begins;
  }
}

TEST_F(LearnStateSteps, DeletingRemovesOnlyTheCurrentLibrarysState) {
  sync::LearnState mine;
  mine.library = library;
  save(mine);
  sync::LearnContext other = context();
  // The second state sits in the same state folder under another library token, so deleting too
  // high up in the tree would take it along.
  other.library = library + "-other-key";
  sync::LearnState theirs;
  theirs.library = other.library;
  ASSERT_TRUE(sync::save_learn_state(other, theirs).has_value());
  // Nested peer folders make sure the removal is recursive.
  fs::create_directories(sync::learn_state_dir(context().state_dir, library) / "peers" / "tablet" / "1");

  delete_learn_states(f.runner());
  EXPECT_FALSE(fs::exists(sync::learn_state_dir(context().state_dir, library)));
  EXPECT_TRUE(sync::learn_state_exists(other.state_dir, other.library));
}

TEST_F(LearnStateSteps, RenumberingWithoutALibraryOrAStateDoesNothing) {
  CommandFixture bare{ipc::SyncSettings{}};
  bare.with_key();
  auto skipped = renumber_learn_data(bare.runner(), *bare.store, test_key(), true);
  ASSERT_TRUE(skipped);
  // Success with nullopt inside means there was no library; the fixture below has one but no
  // state, and gets an empty list instead.
  EXPECT_FALSE(skipped->has_value());

  auto nothing = renumber_learn_data(f.runner(), *f.store, test_key(), true);
  ASSERT_TRUE(nothing && nothing->has_value());
  EXPECT_TRUE((*nothing)->empty());
  EXPECT_FALSE(has_state());
}

TEST_F(LearnStateSteps, AnOwnLaneMovesToTheNewIdAndTheOldOneGoes) {
  published_then_renamed();
  auto renumbered = renumber_learn_data(f.runner(), *f.store, test_key(), true);
  ASSERT_TRUE(renumbered && renumbered->has_value()) << (renumbered ? "" : renumbered.error());
  EXPECT_TRUE((*renumbered)->empty());
  // Both halves of the move show here: "laptop" was published and "pc" deleted.
  EXPECT_EQ(lanes(), std::set<std::string>{"laptop"});
  const sync::LearnState state = saved();
  EXPECT_EQ(state.device, "laptop");
  EXPECT_TRUE(state.retire.empty());
  ASSERT_TRUE(state.own_index);
  // The lane keeps its owner nonce across the rename, so the installation still counts as the same
  // owner.
  EXPECT_EQ(state.own_index->owner, kOwner);
  EXPECT_TRUE(state.own_index->objects.contains("pinyin/freq.base"));
}

TEST_F(LearnStateSteps, ALaneThatIsNotThisDevicesOwnStaysWhereItIs) {
  published_then_renamed();
  auto renumbered = renumber_learn_data(f.runner(), *f.store, test_key(), false);
  ASSERT_TRUE(renumbered && renumbered->has_value());
  // With retire false the store isn't touched: "pc" stays and no "laptop" lane appears yet.
  EXPECT_EQ(lanes(), std::set<std::string>{"pc"});
  const sync::LearnState state = saved();
  EXPECT_EQ(state.device, "laptop");
  EXPECT_FALSE(state.own_index);
  EXPECT_TRUE(state.retire.empty());
}

TEST_F(LearnStateSteps, AFailedMoveIsLeftForTheNextRound) {
  published_then_renamed();
  // A lane of another owner already sits under the new id, so publishing there is refused.
  // Deletion comes after publishing, which is why the "pc" lane must survive as well.
  publish_lane("laptop", "another-installation");
  auto refused = renumber_learn_data(f.runner(), *f.store, test_key(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "本地文件处理失败：设备号 laptop 在学习通道下已有别处的数据，不能从头发布");
  EXPECT_EQ(saved().device, "pc");  // still differs from the device id: the round publishes again
  EXPECT_EQ(lanes(), (std::set<std::string>{"laptop", "pc"}));
}

TEST_F(LearnStateSteps, AnOldLaneThatCannotBeDeletedStaysRetired) {
  published_then_renamed();
  // Publishing under "laptop" works and just the removal under "pc" fails, so the command succeeds
  // with one warning.
  f.store->fail_next(StorageOp::Remove, sync::lane_prefix("pc"), sync::StorageError::transient("t"));
  auto renumbered = renumber_learn_data(f.runner(), *f.store, test_key(), true);
  ASSERT_TRUE(renumbered && renumbered->has_value());
  ASSERT_EQ((*renumbered)->size(), 1u);
  EXPECT_TRUE((*renumbered)->front().starts_with("删除旧号 pc 的学习数据失败: ")) << (*renumbered)->front();
  const sync::LearnState state = saved();
  EXPECT_EQ(state.device, "laptop");
  // The old id stays on the retire list, which is how its leftover lane is remembered.
  EXPECT_EQ(state.retire, std::vector<std::string>{"pc"});
}

TEST_F(LearnStateSteps, PurgingWithoutAStateOnlyDeletesTheLane) {
  publish_lane("gone", "owner-of-gone");
  // This device never saved a state, so the purge stops after the store and must not create one on
  // the way.
  auto purged = purge_device_learn_data(f.runner(), *f.store, "gone");
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 2u);  // its index and its one object
  EXPECT_TRUE(lanes().empty());
  EXPECT_FALSE(has_state());
}

}  // namespace
}  // namespace drel::sync_service
