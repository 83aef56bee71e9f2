/*
 * Exercises loading, writing and recovering the sync state against real files in a temporary
 * folder. A typical test puts text or a blocking folder at `state.json`, calls `load_sync_state`
 * or `write_sync_state`, then compares the state, the names left on disk and the captured log. The
 * outcomes held apart are a missing file (fresh state, no log), a corrupt one (moved to
 * `state.json.bad`), an unreadable one (left in place and flagged) and a failed write (logged, no
 * temporary left). The exact JSON text is pinned too, because stored files must survive a load and
 * a write unchanged.
 */
#include "sync/local/state_file.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drel-utils/log.h"
#include "drel-utils/sha256.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty folder and collects in `log_` whatever goes to the stderr sink, so
// that silence can be checked as strictly as a message.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests of one run apart. The
    // folder is cleared first because an aborted run may have left one under the same name.
    dir_ = fs::temp_directory_path() / ("drel-state-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    utils::set_stderr_sink_for_tests([this](std::string_view bytes) { log_ += bytes; });
  }
  void TearDown() override {
    // The sink's lambda holds `this`, so it has to be replaced before the fixture is destroyed.
    utils::set_stderr_sink_for_tests({});
    fs::remove_all(dir_);
  }
  // The unnamed stream closes at the end of the statement, so the text is in the file before the
  // test goes on. Opening it truncates what an earlier `put` wrote.
  void put(std::string_view text) { std::ofstream(dir_ / "state.json", std::ios::binary) << text; }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // A directory iterator has no set order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string log_;
};

TEST_F(StateFileTest, MissingFileGivesFreshStateSilently) {
  auto loaded = load_sync_state(dir_, "pc", IdSource::Host);
  EXPECT_EQ(loaded.state, new_sync_state("pc", IdSource::Host));
  EXPECT_EQ(loaded.state.group, "pc");
  EXPECT_FALSE(loaded.read_failed);
  EXPECT_EQ(log_, "");
  // Loading alone must not create the file.
  EXPECT_TRUE(names().empty());
}

TEST_F(StateFileTest, OnlyADeviceLoadsWithDefaults) {
  put(R"({"device":"my-pc","unknown":{"deep":[1]}})");
  // The id and source passed here differ from the expected ones: they serve only a fresh state,
  // and nothing of them may leak into one that was read.
  auto loaded = load_sync_state(dir_, "other", IdSource::Random);
  SyncState want;
  want.device = "my-pc";
  EXPECT_EQ(loaded.state, want);
  // A missing group stays empty on load, whereas `new_sync_state` sets it to the device id.
  EXPECT_EQ(loaded.state.group, "");
  EXPECT_EQ(loaded.state.id_source, IdSource::Unknown);
  EXPECT_EQ(log_, "");
}

TEST_F(StateFileTest, WrittenTextHasEveryKeyInOrder) {
  SyncState s = new_sync_state("pc", IdSource::Name);
  sync::Entry e;
  e.hash = sync::ContentHash::from_text(std::string(64, 'a'));
  e.lamport = 3;
  e.device = "pc";
  s.files["b.txt"] = e;
  // Inserted after `b.txt` yet expected before it: the files are written in key order. The
  // expected text also shows that an absent base is written as null, while a false `exec` and an
  // empty `absorbed` list leave no key.
  s.files["a.txt"] = e;
  s.retired_ids.push_back({"old", "n", 2});
  EXPECT_EQ(sync_state_to_text(s),
            R"({"device":"pc","lamport":0,"gen_":0,"last_nonce":"","files":{"a.txt":{"hash":")" + e.hash.text() +
                R"(","base":null,"deleted":false,"lamport":3,"device":"pc"},"b.txt":{"hash":")" + e.hash.text() +
                R"(","base":null,"deleted":false,"lamport":3,"device":"pc"}},"remote_cache":{},"published_digest":"",)"
                R"("pending":[],"retry":{"failures":0,"next_at":0,"halted":null,"last_error":null},"last_ok":null,)"
                R"("group":"pc","group_name":"","group_name_at":0,"identity_confirmed":false,)"
                R"("retired_ids":[{"id":"old","nonce":"n","gen_":2}],"id_source":"name","quota_hit":false})");
}

// A state file written before hashes were held as bytes loads and writes back byte for byte:
// digests, the empty hash of a deletion and hashes that are no digest, in the saved map and in
// the cached manifests.
TEST_F(StateFileTest, AStoredFileWritesBackByteForByte) {
  const std::string a(64, 'a');
  const std::string b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Sixty-four hex digits, but in upper case. Were it taken for a digest and written back in lower
  // case, the comparison of the texts would fail.
  const std::string upper(64, 'C');
  const std::string files = R"({"d/f.txt":{"hash":")" + a + R"(","base":")" + b +
                            R"(","deleted":false,"lamport":5,"device":"pc","absorbed":[")" + upper + R"(","h1",")" + b +
                            R"("],"exec":true},"gone":{"hash":"","base":")" + a +
                            R"(","deleted":true,"lamport":6,"device":"pc"}})";
  const std::string text =
      R"({"device":"pc","lamport":6,"gen_":3,"last_nonce":"0123456789abcdef0123456789abcdef","files":)" + files +
      R"(,"remote_cache":{"ph":{"device":"ph","gen_":2,"lamport":4,"files":{"x":{"hash":")" + upper +
      R"(","base":null,"deleted":false,"lamport":4,"device":"ph"}},"nonce":"","prev":""}},"published_digest":")" +
      utils::sha256_hex(utils::as_bytes(files)) +
      R"(","pending":[],"retry":{"failures":0,"next_at":0,"halted":null,"last_error":null},"last_ok":7,)"
      R"("group":"pc","group_name":"","group_name_at":0,"identity_confirmed":true,)"
      R"("retired_ids":[],"id_source":"name","quota_hit":false})";
  auto state = sync_state_from_text(text);
  ASSERT_TRUE(state) << state.error();
  // A hash of 64 lower-case hex digits is held as a digest, not merely as text.
  EXPECT_NE(state->files.at("d/f.txt").hash.digest(), nullptr);
  EXPECT_EQ(sync_state_to_text(*state), text);
  put(text);
  auto loaded = load_sync_state(dir_, "pc", IdSource::Name);
  // The same round trip again, this time through the disk.
  write_sync_state(dir_, loaded.state);
  EXPECT_EQ(read(dir_ / "state.json"), text);
}

// Written in pieces far smaller than the state, every map entry and every cached manifest
// reaches the file once, in order: the file holds the state's whole text.
TEST_F(StateFileTest, AStateWrittenInPiecesIsItsWholeText) {
  SyncState s = new_sync_state("pc", IdSource::Name);
  for (int i = 0; i < 40; ++i) {
    // Entries 0, 7, 14, 21, 28 and 35 get a true flag, so the entries are not all alike in what
    // they hold.
    sync::Entry e{
        sync::ContentHash::of(utils::as_bytes(std::to_string(i))), std::nullopt, false, i % 7 == 0, 3, "pc", {}};
    s.files["f" + std::to_string(i)] = e;
    s.remote_cache["ph"].files["g" + std::to_string(i)] = e;
  }
  s.remote_cache["ph"].device = "ph";
  // This manifest has no files, so an empty one is written in pieces as well.
  s.remote_cache["tab"].device = "tab";
  const std::string whole = sync_state_to_text(s);
  // The sizes run from one byte, below any entry's length, to exactly the whole text, where the
  // limit and the end of the data meet.
  for (std::size_t piece : {std::size_t{1}, std::size_t{100}, whole.size()}) {
    const fs::path file = dir_ / ("pieces-" + std::to_string(piece));
    ASSERT_TRUE(write_state_pieces(platform::system_file_system(), file, s, piece)) << piece;
    EXPECT_EQ(read(file), whole) << piece;
  }
}

TEST_F(StateFileTest, SaveThenLoadGivesAnEqualState) {
  SyncState s = new_sync_state("desk-1", IdSource::Random);
  s.lamport = 9;
  s.gen = 4;
  s.last_nonce = "abc";
  sync::Entry e{sync::ContentHash::from_text(std::string(64, 'b')),
                sync::ContentHash::from_text(std::string(64, 'c')),
                false,
                true,
                2,
                "x",
                {sync::ContentHash::from_text(std::string(64, 'd'))}};
  s.files["dir/f"] = e;
  sync::Manifest m;
  m.device = "x";
  m.gen = 7;
  m.files["f"] = e;
  s.remote_cache["x"] = m;
  // The map already holds its own copy of `m`, so changing it here makes a second manifest. The
  // quotes in the device name, used as the key too, test the escaping of keys and values.
  m.device = "y \"q\"";
  m.nonce = std::string(32, 'e');
  s.remote_cache[m.device] = m;
  s.pending = {"p"};
  // 4294967295 is the largest 32-bit count; one more is among the corrupt cases below.
  s.retry = {4294967295u, 17, Halt::error("停"), "错"};
  s.last_ok = 99;
  s.group_name = "家 \"名\"";
  s.identity_confirmed = true;
  s.quota_hit = true;
  // Neither `nested` nor `state` exists yet, so the write has to create both levels.
  write_sync_state(dir_ / "nested" / "state", s);
  // The fallback id "zz" would show up in the comparison if the load had fallen back to a fresh
  // state.
  auto loaded = load_sync_state(dir_ / "nested" / "state", "zz", IdSource::Unknown);
  EXPECT_EQ(loaded.state, s);
  EXPECT_EQ(names(), std::vector<std::string>{"nested"});
  EXPECT_EQ(log_, "");
}

// For every text the load must return a fresh state, log one fixed message, keep the exact bytes
// under `state.json.bad` and leave no `state.json`.
TEST_F(StateFileTest, CorruptFilesAreMovedAside) {
  const std::string file = R"({"device":"pc","files":{"a":{"hash":"h","deleted":false,"lamport":1,"device":"pc"}}})";
  // The cases go by kind: no usable object, a byte order mark or trailing data; device ids with
  // capitals, a hyphen at either end, no letters or 25 of them; an unknown source; numbers that
  // are null, negative, fractional or past 32 bits (4294967296); a known key given twice, at the
  // top or inside a record; a required member missing; null where a value is needed; and an array
  // at the top.
  const char* corrupt[] = {
      "",
      "{}",
      "\xEF\xBB\xBF{\"device\":\"pc\"}",
      R"({"device":"pc"} {})",
      R"({"device":"pc"}x)",
      R"({"device":"PC"})",
      R"({"device":"-pc"})",
      R"({"device":"pc-"})",
      R"({"device":""})",
      R"({"device":"abcdefghijklmnopqrstuvwxy"})",
      R"({"device":"pc","id_source":"other"})",
      R"({"device":"pc","lamport":null})",
      R"({"device":"pc","lamport":-1})",
      R"({"device":"pc","lamport":1.0})",
      R"({"device":"pc","retry":{"failures":4294967296,"next_at":0}})",
      R"({"device":"pc","retry":{"next_at":0}})",
      R"({"device":"pc","retry":{"failures":0}})",
      R"({"device":"pc","device":"pc"})",
      R"({"device":"pc","retry":{"failures":0,"failures":0,"next_at":0}})",
      R"({"device":"pc","files":{"a":{"deleted":false,"lamport":1,"device":"pc"}}})",
      R"({"device":"pc","files":{"a":{"hash":"h","hash":"h","deleted":false,"lamport":1,"device":"pc"}}})",
      R"({"device":"pc","files":{"a":{"hash":"h","deleted":false,"lamport":1,"device":"pc","exec":true,"exec":true}}})",
      R"({"device":"pc","remote_cache":{"x":{"device":"x","gen_":1,"lamport":1,"files":{},"prev":"","prev":""}}})",
      R"({"device":"pc","retired_ids":[{"id":"a","nonce":"n","id":"a"}]})",
      R"({"device":"pc","remote_cache":{"x":{"device":"x","gen_":1,"lamport":1}}})",
      R"({"device":"pc","retired_ids":[{"id":"a","gen_":1}]})",
      R"({"device":"pc","pending":[null]})",
      R"({"device":"pc","quota_hit":null})",
      R"([])",
  };
  for (const char* text : corrupt) {
    // Without this a copy kept from the previous text could satisfy the checks below.
    fs::remove(dir_ / "state.json.bad");
    put(text);
    log_.clear();
    auto loaded = load_sync_state(dir_, "fresh", IdSource::Host);
    EXPECT_EQ(loaded.state, new_sync_state("fresh", IdSource::Host)) << text;
    // Only the end is compared, since the line starts with a time that changes.
    EXPECT_TRUE(log_.ends_with(" UTC [sync] 同步状态文件损坏，已改名留档并重建\n")) << text << log_;
    EXPECT_EQ(read(dir_ / "state.json.bad"), text);
    // The fresh state lives in memory only; loading does not write it out.
    EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  }
  (void)file;
}

TEST_F(StateFileTest, AcceptedEdgeValues) {
  // These sit just inside the limits: an id of 24 letters, a count of 4294967295, white space
  // around the object. The keys of a map, such as a file path, may repeat, unlike the known keys
  // of a record.
  const char* good[] = {
      R"({"device":"abcdefghijklmnopqrstuvwx"})",
      R"({"device":"a-1","last_ok":null,"retry":{"failures":4294967295,"next_at":0}})",
      R"({"device":"pc","files":{"a":{"hash":"h1","deleted":false,"lamport":1,"device":"pc"},"a":{"hash":"h2","deleted":true,"lamport":2,"device":"pc"}}})",
      R"({"device":"pc","remote_cache":{"x":{"device":"x","gen_":1,"lamport":1,"files":{}}}})",
      R"({"device":"pc","retired_ids":[{"id":"a","nonce":"n"}]})",
      " \n{\"device\":\"pc\"}\r\n\t ",
      // Keys the records do not have may repeat anywhere.
      R"({"x":1,"device":"pc","x":{},"retry":{"failures":0,"next_at":0,"y":1,"y":2},"retired_ids":[{"id":"a","nonce":"n","z":1,"z":1}]})",
      R"({"device":"pc","files":{"a":{"hash":"h","deleted":false,"lamport":1,"device":"pc","w":1,"w":2}}})",
      R"({"device":"pc","remote_cache":{"x":{"device":"x","gen_":1,"lamport":1,"files":{},"v":1,"v":2},"x":{"device":"x","gen_":2,"lamport":1,"files":{}}}})",
  };
  for (const char* text : good) {
    put(text);
    log_.clear();
    auto loaded = load_sync_state(dir_, "fresh", IdSource::Host);
    EXPECT_EQ(log_, "") << text;
    // A device other than the fallback proves that the text was read and not replaced by a fresh
    // state.
    EXPECT_NE(loaded.state.device, "fresh") << text;
  }
  // Path "a" appears twice here, with hash h1 and then h2; the later entry wins.
  put(good[2]);
  EXPECT_EQ(load_sync_state(dir_, "f", IdSource::Host).state.files.at("a").hash, sync::ContentHash::from_text("h2"));
}

// One corrupt copy is kept at most: the newer file takes the place of the older.
TEST_F(StateFileTest, ANewerCorruptFileReplacesTheOldBad) {
  std::ofstream(dir_ / "state.json.bad") << "old";
  put("garbage");
  load_sync_state(dir_, "f", IdSource::Host);
  EXPECT_EQ(read(dir_ / "state.json.bad"), "garbage");
}

TEST_F(StateFileTest, UnreadableFileIsLeftAloneAndFlagged) {
  // A folder under the file's name makes the read fail whatever the user's permissions are, so the
  // test does not depend on who runs it.
  fs::create_directories(dir_ / "state.json");
  auto loaded = load_sync_state(dir_, "f", IdSource::Host);
  // The flag tells this apart from a missing or corrupt file, which also give a fresh state. What
  // could not be read is neither renamed nor replaced.
  EXPECT_TRUE(loaded.read_failed);
  EXPECT_EQ(loaded.state, new_sync_state("f", IdSource::Host));
  EXPECT_NE(log_.find(" UTC [sync] 读取同步状态失败: "), std::string::npos) << log_;
  EXPECT_NE(log_.find(" UTC [sync] 同步状态文件无法读取，本次运行不写入同步状态\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_ / "state.json"));
}

TEST_F(StateFileTest, FailedWriteLeavesNoTemporary) {
  fs::create_directories(dir_ / "state.json" / "inside");  // rename over a non-empty folder fails
  write_sync_state(dir_, new_sync_state("pc", IdSource::Host));
  EXPECT_NE(log_.find(" UTC [sync] 写同步状态失败: "), std::string::npos) << log_;
  // Only the blocking folder remains, so the temporary was removed after the failed rename.
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(StateFileTest, UncreatableFolderIsLogged) {
  // A regular file stands where a parent folder is needed, so creating `sub` below it must fail.
  std::ofstream(dir_ / "file") << "x";
  write_sync_state(dir_ / "file" / "sub", new_sync_state("pc", IdSource::Host));
  EXPECT_NE(log_.find(" UTC [sync] 创建同步状态目录失败: "), std::string::npos) << log_;
}

}  // namespace
}  // namespace drel::sync_service
