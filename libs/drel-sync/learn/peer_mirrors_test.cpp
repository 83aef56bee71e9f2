/*
 * Runs peer mirror refreshing, forgetting and pruning against a fake store and a real temporary
 * folder. The fixture publishes lanes the way other devices would and keeps the learning state,
 * warnings and log across calls, so a test reads as a series of rounds: publish or damage
 * something, refresh, then compare the state, the warnings and the mirror folders. Warnings pile
 * up until a test clears them. Some tests edit the state or the stored objects directly to reach
 * situations that publishing alone does not give.
 */
#include "drel-sync/learn/peer_mirrors.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backends/folder_backend.h"
#include "backends/memory_backend.h"
#include "drel-platform/testing/manual_clock.h"
#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/round_memo.h"
#include "drel-utils/log.h"
#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

using test::MemoryBackend;
using test::StorageOp;
using utils::testing::all_entries;
using utils::testing::read_text;
using utils::testing::TempFolder;

// Returns the same key on every call, so what publish() or a hand-sealed index writes can be
// opened by refresh().
SecretKey files_key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(3);
  return SecretKey(bytes);
}

std::map<std::string, utils::Bytes> files(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::map<std::string, utils::Bytes> out;
  for (const auto& [name, text] : entries) out[name] = utils::to_bytes(text);
  return out;
}

class PeerMirrors : public ::testing::Test {
 protected:
  PeerMirrors() {
    context.state_dir = folder.path() / "state";
    context.userdata_dir = folder.path() / "user";
    // The device's own id: a lane listed under it is skipped by the refresh, so the peers in these
    // tests need other ids.
    context.device_id = "pc-1";
    context.library = "webdav\nlib\nCHECK";
    dir = learn_state_dir(context.state_dir, context.library);
    utils::set_stderr_sink_for_tests([this](std::string_view line) { log += line; });
  }
  // The sink captures this fixture, so it must be replaced before the log member is gone.
  ~PeerMirrors() override { utils::set_stderr_sink_for_tests({}); }

  // Publishes the peer's next generation as its owner would.
  Index publish(StorageBackend& store, const std::string& peer, std::map<std::string, utils::Bytes> lane) {
    // A reference into the map, empty on a peer's first publish. Storing the new index through it
    // makes the next publish follow on, so a peer's generations run 1, 2, 3.
    auto& prior = peer_lanes[peer];
    auto index = publish_lane_index(store, files_key(), peer, "nonce-" + peer, prior, lane, {});
    EXPECT_TRUE(index);
    prior = *index;
    return *index;
  }

  std::expected<void, std::string> refresh(StorageBackend& store) {
    // The store is listed anew for each refresh, so keys a test erased or hid are absent from the
    // listing this round works on.
    auto keys = list_learn_keys(store);
    EXPECT_TRUE(keys);
    return refresh_peer_mirrors(context, store, files_key(), state, *keys, warnings);
  }

  std::filesystem::path mirror(const std::string& peer, std::uint64_t gen) { return peer_mirror_dir(dir, peer, gen); }

  TempFolder folder;
  LearnContext context;
  std::filesystem::path dir;
  LearnState state;
  std::vector<std::string> warnings;
  std::string log;
  std::map<std::string, std::optional<Index>> peer_lanes;
};

TEST_F(PeerMirrors, MirrorsAPeerAndCopiesUnchangedFiles) {
  MemoryBackend store;
  Index first = publish(store, "pc-2", files({{"pinyin/temp.base", "B1"}, {"stats/2024-05.toml", "m5"}}));
  ASSERT_TRUE(refresh(store));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(read_text(mirror("pc-2", 1) / "pinyin" / "temp.base"), "B1");
  EXPECT_EQ(state.peer_seen.at("pc-2"), 1u);
  EXPECT_EQ(state.peer_index.at("pc-2"), first);
  // Read back from disk rather than from the state in memory, since a mirror the saved state does
  // not know would be fetched again after a restart.
  EXPECT_EQ(load_own_learn_state(context)->peer_index.at("pc-2"), first);  // saved

  // Same generation listed: no storage call for the peer.
  store.clear_log();
  ASSERT_TRUE(refresh(store));
  // The mirrored generation equals the newest one listed, so not even the index is read.
  EXPECT_EQ(store.count(StorageOp::Get), 0u);

  // A new generation that changes one file and drops another: one object fetched, the rest copied.
  publish(store, "pc-2", files({{"pinyin/temp.base", "B1"}, {"pinyin/temp.delta", "D"}}));
  store.clear_log();
  ASSERT_TRUE(refresh(store));
  // temp.base has the same hash in both indexes and is copied from mirror 1, so only temp.delta is
  // fetched. The stats file is missing from mirror 2 because a mirror is built from the names in
  // its own index alone.
  EXPECT_EQ(store.count(StorageOp::Get, lane_prefix("pc-2") + "obj/"), 1u);
  EXPECT_EQ(all_entries(mirror("pc-2", 2)),
            (std::vector<std::string>{"pinyin", "pinyin/temp.base", "pinyin/temp.delta"}));
  EXPECT_EQ(state.peer_seen.at("pc-2"), 2u);
  EXPECT_TRUE(std::filesystem::exists(mirror("pc-2", 1)));  // until pruned
}

TEST_F(PeerMirrors, ALowerGenerationIsFetchedToo) {
  MemoryBackend store;
  publish(store, "pc-2", files({{"a.base", "one"}}));
  ASSERT_TRUE(refresh(store));
  state.peer_index["pc-2"].gen = 7;  // mirrored a generation the lane no longer has (it started over)
  state.peer_seen["pc-2"] = 7;
  // The folder has to move along with the state: a.base has an unchanged hash, so the refresh to
  // generation 1 copies it from the mirror that peer_seen names, here 7. Without the rename that
  // copy would find no file and peer_seen would stay at 7.
  std::filesystem::rename(mirror("pc-2", 1), mirror("pc-2", 7));
  ASSERT_TRUE(refresh(store));
  EXPECT_EQ(state.peer_seen.at("pc-2"), 1u);
}

TEST_F(PeerMirrors, DamagedObjectKeepsTheOldMirrorAndWarns) {
  MemoryBackend store;
  publish(store, "pc-2", files({{"a.base", "one"}}));
  ASSERT_TRUE(refresh(store));
  Index second = publish(store, "pc-2", files({{"a.base", "two"}}));
  // An object's stored name is derived from the key and the content hash, so the test works out
  // the name from the published index.
  const std::string object_key = learn_object_key("pc-2", object_name(files_key(), second.objects.at("a.base")));
  const utils::Bytes good = *store.peek(object_key);
  utils::Bytes bad = good;
  // One flipped bit is enough for the object to fail to open.
  bad.back() ^= 1;
  store.poke(object_key, bad);
  // A peer with any problem is skipped whole, so neither its generation nor its index may move.
  // Recording generation 2 here would make later rounds take the damaged mirror as up to date.
  const LearnState before = state;
  ASSERT_TRUE(refresh(store));
  EXPECT_EQ(warnings, std::vector<std::string>{"设备 pc-2 的对象 a.base 不可用: 对象解密失败（损坏或被调换）"});
  EXPECT_EQ(state, before);
  EXPECT_EQ(read_text(mirror("pc-2", 1) / "a.base"), "one");
  // Next round, the object is whole again.
  store.poke(object_key, good);
  warnings.clear();
  // The state still says generation 1 while 2 is listed, so the peer is tried again without
  // anything new being published.
  ASSERT_TRUE(refresh(store));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(read_text(mirror("pc-2", 2) / "a.base"), "two");

  // The hash of a.base is the same in generations 2 and 3, so the refresh does not ask for this
  // object and its absence raises no warning. Only b.base, new in generation 3, is reported.
  store.erase(object_key);
  publish(store, "pc-2", files({{"a.base", "two"}, {"b.base", "x"}}));
  store.erase(learn_object_key("pc-2", object_name(files_key(), utils::sha256_hex(utils::as_bytes("x")))));
  ASSERT_TRUE(refresh(store));
  EXPECT_EQ(warnings.back(), "设备 pc-2 的对象 b.base 不存在");
}

TEST_F(PeerMirrors, UnsafeNamesAndBadIndexesBlockThePeer) {
  MemoryBackend store;
  for (std::string name : {"../evil", "a\\b"}) {
    // The hash belongs to no stored object. The name is checked before anything is fetched, so the
    // unsafe name is the only warning and no missing object is reported.
    Index index{1, {{name, std::string(64, 'a')}}, ""};
    // Both rounds write generation 1 under the same key. The first was refused and left no trace
    // in the state, so the second is fetched again.
    store.poke(learn_index_key("pc-3", 1), seal_object(files_key(), learn_index_aad("pc-3", 1),
                                                       utils::as_bytes(index_to_compact_json(index)), false));
    warnings.clear();
    ASSERT_TRUE(refresh(store));
    EXPECT_EQ(warnings, std::vector<std::string>{"设备 pc-3 的对象名不合法，已跳过: " + name});
    EXPECT_FALSE(state.peer_seen.contains("pc-3"));
  }
  // These bytes were never sealed, so the index itself cannot be opened. Generation 2 is now the
  // newest, and the refresh does not fall back to 1.
  store.poke(learn_index_key("pc-3", 2), utils::to_bytes(std::string(60, 'x')));
  warnings.clear();
  ASSERT_TRUE(refresh(store));
  EXPECT_EQ(warnings,
            std::vector<std::string>{"设备 pc-3 的目录 2 不可用: 目录解密失败: 对象解密失败（损坏或被调换）"});
  EXPECT_FALSE(std::filesystem::exists(dir / "peers" / "pc-3"));
}

// The two are left out at different points: the own lane when the listing is reduced to peer
// generations, the retired one only after its update was fetched, just before it would be written.
TEST_F(PeerMirrors, OwnAndRetiredLanesAreNeverMirrored) {
  MemoryBackend store;
  publish(store, "pc-1", files({{"a.base", "own"}}));
  publish(store, "old-1", files({{"a.base", "retired"}}));
  state.retire = {"old-1"};
  ASSERT_TRUE(refresh(store));
  EXPECT_TRUE(state.peer_seen.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "peers"));
}

// Four peers leave the listing, each for a different reason. keep-dev still has a device folder;
// keep-stat has none, but its last index still answers; gone has neither; zero has no known
// generation to ask about. Only the last two may be forgotten.
TEST_F(PeerMirrors, GonePeers) {
  MemoryBackend store;
  for (std::string peer : {"keep-dev", "keep-stat", "gone", "zero"}) {
    publish(store, peer, files({{"a.base", peer}}));
  }
  ASSERT_TRUE(refresh(store));
  ASSERT_EQ(state.peer_seen.size(), 4u);
  // With generation 0 and no index there is no index key to ask for, so this peer is forgotten
  // without a stat call.
  state.peer_seen["zero"] = 0;
  state.peer_index.erase("zero");
  // Forgetting a peer must also reach the generations recorded per group, and leave the entries of
  // other peers there alone.
  state.groups["g/temp"].peer_seen = {{"gone", 1}, {"keep-dev", 1}};
  store.poke(device_info_key("keep-dev"), utils::to_bytes("x"));
  store.hide_from_listing(lane_prefix("keep-dev"));
  store.hide_from_listing(lane_prefix("keep-stat"));
  store.hide_from_listing(lane_prefix("zero"));
  for (const std::string& key : store.keys()) {
    if (key.starts_with(lane_prefix("gone"))) store.erase(key);
  }
  store.clear_log();
  ASSERT_TRUE(refresh(store));
  EXPECT_EQ(state.peer_seen, (std::map<std::string, std::uint64_t>{{"keep-dev", 1}, {"keep-stat", 1}}));
  EXPECT_EQ(state.groups["g/temp"].peer_seen, (std::map<std::string, std::uint64_t>{{"keep-dev", 1}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "peers" / "gone"));
  EXPECT_TRUE(std::filesystem::exists(mirror("keep-stat", 1)));
  EXPECT_EQ(store.count(StorageOp::Stat), 2u);  // keep-stat and gone; zero needs none
  EXPECT_NE(log.find("设备 gone 的学习数据已从远端清除，不再计入"), std::string::npos);
  EXPECT_NE(log.find("设备 zero 的学习数据已从远端清除，不再计入"), std::string::npos);
  EXPECT_EQ(load_own_learn_state(context)->peer_seen, state.peer_seen);
}

TEST_F(PeerMirrors, APeerThatMovedToANewIdIsCountedThereOnly) {
  MemoryBackend store;
  publish(store, "old-id", files({{"a.base", "rows"}}));
  publish(store, "other", files({{"a.base", "other rows"}}));
  ASSERT_TRUE(refresh(store));
  // old-id republishes its lane under new-id with its own owner nonce and deletes the old
  // lane; its device folder waits for its next round. "other" only drops out of the listing.
  ASSERT_TRUE(
      publish_lane_index(store, files_key(), "new-id", "nonce-old-id", std::nullopt, files({{"a.base", "rows"}}), {}));
  for (const std::string& key : store.keys()) {
    if (key.starts_with(lane_prefix("old-id"))) store.erase(key);
  }
  // The device folders keep both peers from being forgotten as gone, so only the owner comparison
  // can remove old-id. No listed peer carries the owner of other, so it has to stay.
  store.poke(device_info_key("old-id"), utils::to_bytes("x"));
  store.poke(device_info_key("other"), utils::to_bytes("x"));
  store.hide_from_listing(lane_prefix("other"));

  // While the new lane cannot be mirrored, the old mirror still counts.
  std::string object_key;
  for (const std::string& key : store.keys()) {
    if (key.starts_with(lane_prefix("new-id") + "obj/")) object_key = key;
  }
  const utils::Bytes object = store.peek(object_key).value();
  store.poke(object_key, utils::to_bytes("damaged"));
  // The damaged object blocks new-id, so no listed peer's mirror carries the owner yet. Forgetting
  // old-id now would drop its rows from the count altogether.
  ASSERT_TRUE(refresh(store));
  EXPECT_EQ(state.peer_seen, (std::map<std::string, std::uint64_t>{{"old-id", 1}, {"other", 1}}));
  EXPECT_FALSE(warnings.empty());

  store.poke(object_key, object);
  // Moved peers are looked for after the updates are applied, so a single refresh both mirrors
  // new-id and drops old-id.
  ASSERT_TRUE(refresh(store));
  EXPECT_EQ(state.peer_seen, (std::map<std::string, std::uint64_t>{{"new-id", 1}, {"other", 1}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "peers" / "old-id"));
  EXPECT_NE(log.find("设备 old-id 的学习数据已从远端清除，不再计入"), std::string::npos);
  EXPECT_EQ(load_own_learn_state(context)->peer_seen, state.peer_seen);
}

TEST_F(PeerMirrors, StorageErrorsEndTheRefreshWithTheirUserText) {
  MemoryBackend store;
  publish(store, "pc-2", files({{"a.base", "one"}}));
  // The failure hits the fetch of the index. All updates are fetched before the first is applied,
  // so the state is untouched.
  store.fail_next(StorageOp::Get, lane_prefix("pc-2"), StorageError::transient("reset"));
  auto failed = refresh(store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "网络不可达或服务暂时不可用，稍后自动重试（reset）");
  EXPECT_TRUE(state.peer_seen.empty());
}

TEST_F(PeerMirrors, IndexWithoutAMirrorCannotCopyAndIsFetchedWholeNextTime) {
  MemoryBackend store;
  publish(store, "pc-2", files({{"a.base", "one"}}));
  ASSERT_TRUE(refresh(store));
  // The index stays while the mirrored generation is lost. The known hash of a.base then spares
  // its fetch, but there is no old folder to copy it from.
  state.peer_seen.erase("pc-2");
  publish(store, "pc-2", files({{"a.base", "one"}, {"b.base", "two"}}));
  ASSERT_TRUE(refresh(store));
  EXPECT_EQ(warnings, std::vector<std::string>{"设备 pc-2 的镜像写入失败，下轮重取: a.base: 无旧镜像"});
  // Dropping the index is what makes the next refresh recover: with no known hashes, both files
  // are fetched instead of copied.
  EXPECT_FALSE(state.peer_index.contains("pc-2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "peers" / "pc-2" / ".tmp-2"));
  warnings.clear();
  ASSERT_TRUE(refresh(store));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(all_entries(mirror("pc-2", 2)), (std::vector<std::string>{"a.base", "b.base"}));
}

TEST_F(PeerMirrors, LeftoverTemporaryFoldersGo) {
  MemoryBackend store;
  publish(store, "pc-2", files({{"a.base", "one"}}));
  folder.put(std::filesystem::relative(dir / "peers" / "pc-2" / ".tmp-1" / "junk", folder.path()).string(), "x");
  folder.put(std::filesystem::relative(dir / "peers" / "pc-2" / ".tmp-9" / "junk", folder.path()).string(), "x");
  ASSERT_TRUE(refresh(store));
  // Writing generation 1 clears and reuses .tmp-1. The refresh has no reason to touch .tmp-9,
  // which waits for the prune because no state names it.
  EXPECT_EQ(all_entries(dir / "peers" / "pc-2"), (std::vector<std::string>{".tmp-9", ".tmp-9/junk", "1", "1/a.base"}));
  prune_peer_mirrors(context, state);
  EXPECT_EQ(all_entries(dir / "peers" / "pc-2"), (std::vector<std::string>{"1", "1/a.base"}));
}

TEST_F(PeerMirrors, PruneKeepsWhatAGroupStillMerges) {
  MemoryBackend store;
  publish(store, "pc-2", files({{"a.base", "one"}}));
  ASSERT_TRUE(refresh(store));
  publish(store, "pc-2", files({{"a.base", "two"}}));
  ASSERT_TRUE(refresh(store));
  publish(store, "pc-3", files({{"a.base", "three"}}));
  ASSERT_TRUE(refresh(store));
  // The group still names generation 1 although the peer's current mirror is 2, so both folders
  // are in use.
  state.groups["g/temp"].peer_seen = {{"pc-2", 1}};
  prune_peer_mirrors(context, state);
  EXPECT_TRUE(std::filesystem::exists(mirror("pc-2", 1)));
  EXPECT_TRUE(std::filesystem::exists(mirror("pc-2", 2)));
  // Nothing names generation 1 any more, so the next prune may delete it.
  state.groups["g/temp"].peer_seen = {{"pc-2", 2}};
  forget_peer(dir, state, "pc-3");
  prune_peer_mirrors(context, state);
  EXPECT_FALSE(std::filesystem::exists(mirror("pc-2", 1)));
  EXPECT_TRUE(std::filesystem::exists(mirror("pc-2", 2)));
  EXPECT_FALSE(std::filesystem::exists(dir / "peers" / "pc-3"));
}

// Every folder shows the same stat, as a file system whose times are too coarse to tell the
// changes apart would.
class SameStatEverywhere final : public platform::FileSystem {
 public:
  platform::SysResult<struct stat> stat_at(int, const std::string&, bool) override { return st; }
  struct stat st {};
};

// A memo spares the listing of the mirror folders only while they show what the last listing,
// which deleted nothing, saw of them and had settled by then, and the state names the same mirrors.
TEST_F(PeerMirrors, PruneWithAMemoListsTheFoldersAgainWheneverTheyMayHaveChanged) {
  constexpr std::int64_t kSeen = 1'700'000'000;
  struct Case {
    const char* name;
    // True lets the memo look at the real folders; false gives it the same stat for every path.
    bool real_stats;
    std::int64_t written_before_look;  // seconds between the folders' times and the first prune
    bool state_moves_on;               // the state then names only the stale generation
    bool stale_kept;                   // the stale generation put there after the first prune stays
  };
  // The first prune deletes nothing in any case, so the outcome depends on whether the second
  // lists the folders again. In the first case it does not, and the stale folder survives; in the
  // others a listing happens and deletes whichever generation the state does not name.
  const std::vector<Case> cases = {
      {"settled, and the stats tell nothing new", false, 5, false, true},
      {"the stats tell nothing new, but the folders changed within the tick", false, 1, false, false},
      {"the peer's folder changed", true, 5, false, false},
      {"the state names other mirrors", false, 5, true, false},
  };
  MemoryBackend store;
  publish(store, "pc-2", files({{"a.base", "one"}}));
  ASSERT_TRUE(refresh(store));
  const auto current = state.peer_seen;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SameStatEverywhere same;
    same.st.st_mode = S_IFDIR | 0755;
    same.st.st_mtim = {kSeen - test.written_before_look, 0};
    same.st.st_ctim = same.st.st_mtim;
    platform::testing::ManualClock clock(kSeen);
    LearnMemo memo(clock, test.real_stats ? platform::system_file_system() : same);
    memo.begin(context);
    // Real folders carry today's times, which may lie after the fixed start of the clock. Moving
    // the clock far ahead makes them settled, so only the changed folder can cause the second
    // listing.
    if (test.real_stats) clock.advance(std::chrono::hours(24 * 365 * 80));
    state.peer_seen = current;
    state.groups["g/temp"].peer_seen.clear();
    prune_peer_mirrors(context, state, &memo);
    ASSERT_TRUE(std::filesystem::exists(mirror("pc-2", 1)));

    // A minute passes, yet the one-second case must still list again: what counts is how old the
    // folder times were at the first prune.
    clock.advance(std::chrono::seconds(60));
    // This changes the real times of the peer's folder, while the fixed stats keep hiding it.
    std::filesystem::create_directories(mirror("pc-2", 0));
    if (test.state_moves_on) {
      state.peer_seen.clear();
      state.groups["g/temp"].peer_seen = {{"pc-2", 0}};
    }
    prune_peer_mirrors(context, state, &memo);
    // When the state moves on, generation 0 is the one in use, so it stays although the folders
    // are listed again, and generation 1 goes instead.
    EXPECT_EQ(std::filesystem::exists(mirror("pc-2", 0)), test.stale_kept || test.state_moves_on);
    EXPECT_EQ(std::filesystem::exists(mirror("pc-2", 1)), !test.state_moves_on);
    std::filesystem::remove_all(mirror("pc-2", 0));
    ASSERT_TRUE(refresh(store));
  }
}

TEST_F(PeerMirrors, ForgettingAnInvalidIdTouchesNoFolder) {
  std::filesystem::create_directories(dir / "keep");
  state.peer_seen[".."] = 1;
  state.peer_index[".."] = Index{};
  // The pending state keeps its own copy of the groups, which has to be cleaned as well.
  state.pending = Pending{"t", {{"g/temp", GroupState{"", "", "", 0, {{"..", 1}}}}}};
  // The entries are erased before the id is checked, so an invalid id leaves the state but never
  // becomes a path to delete.
  forget_peer(dir / "peers", state, "..");
  EXPECT_TRUE(state.peer_seen.empty());
  EXPECT_TRUE(state.peer_index.empty());
  EXPECT_TRUE(state.pending->groups["g/temp"].peer_seen.empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "keep"));
  EXPECT_NE(log.find("设备号不合法，已跳过: .."), std::string::npos);
}

TEST_F(PeerMirrors, OverTheFolderBackendNothingReadableIsStored) {
  test::FolderBackend store(folder.path() / "store");
  publish(store, "pc-2",
          files({{"pinyin/temp.base", "#drel-learn 1 temp epoch=0\n+\tnihao\t你好\t0\t3\t1\t2\n"},
                 {"stats/2024-05.toml", "keystrokes = 42\n"}}));
  ASSERT_TRUE(refresh(store));
  // The mirror holds plain text, which shows the words searched for below really were in the
  // published lane.
  EXPECT_EQ(read_text(mirror("pc-2", 1) / "stats" / "2024-05.toml"), "keystrokes = 42\n");
  for (const std::string& entry : all_entries(folder.path() / "store")) {
    const auto path = folder.path() / "store" / entry;
    if (std::filesystem::is_directory(path)) continue;
    const std::string bytes = read_text(path);
    // The words come from both the file contents and the lane file names, so each is looked for in
    // the stored bytes and in the stored path.
    for (std::string_view word : {"你好", "nihao", "drel-learn", "keystrokes", "pinyin", "stats"}) {
      EXPECT_EQ(bytes.find(word), std::string::npos) << entry;
      EXPECT_EQ(entry.find(word), std::string::npos) << entry;
    }
  }
}

}  // namespace
}  // namespace drel::sync
