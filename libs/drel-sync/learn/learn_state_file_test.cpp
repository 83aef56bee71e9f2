/*
 * Runs the learning-state storage against real files in a temporary folder and checks the exact
 * bytes on disk, the error texts and the save counter. A test usually builds a context and a
 * state, saves, disturbs the file or its name, then loads or rewrites and compares. The rewrite of
 * "last_ok" relies on what this process remembers of its last write to a file, so those tests must
 * save whole before they rewrite. Disk-full errors and random bytes come from small subclasses of
 * the platform classes, passed in as arguments.
 */
#include "drel-sync/learn/learn_state_file.h"

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/json.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

using utils::testing::read_text;
using utils::testing::TempFolder;

// The last line feed splits this into the library id (three lines) and the sync key, and the
// folder name hashes the two parts separately.
constexpr std::string_view kLibrary = "webdav\nhttps://dav.example/x\nuser\nKEYCHECK";

// Only fills in the paths and names. The state's folder does not exist until something is saved or
// put there, which the tests of a missing state depend on.
LearnContext context_in(const TempFolder& folder, std::string library = std::string(kLibrary)) {
  LearnContext context;
  context.state_dir = folder.path();
  context.library = std::move(library);
  context.device_id = "pc-1";
  return context;
}

// Built afresh and returned by value, so the path stays good while the code under test is asked
// about another library in between.
std::filesystem::path state_file(const LearnContext& c) {
  return learn_state_dir(c.state_dir, c.library) / "state.json";
}

// The same folders under another library.
LearnContext context_in_other(const LearnContext& c) {
  // The suffix lands after the last line feed, so only the second half of the folder name changes:
  // the same library id under another key, in a folder beside the first.
  LearnContext other = c;
  other.library += "-other";
  return other;
}

// A text without a line feed counts wholly as the first part, and the second part is then the hash
// of the empty text. The length of 25 is 12 hex digits, a dash and 12 more.
TEST(LearnStateFile, FolderNameSplitsAtTheLastLineFeed) {
  EXPECT_EQ(learn_name_hash(""), "e3b0c44298fc");
  auto dir = learn_state_dir("/s", kLibrary);
  EXPECT_EQ(dir, std::filesystem::path("/s/learn") /
                     (learn_name_hash("webdav\nhttps://dav.example/x\nuser") + "-" + learn_name_hash("KEYCHECK")));
  EXPECT_EQ(learn_state_dir("/s", "plain").filename().string(), learn_name_hash("plain") + "-e3b0c44298fc");
  EXPECT_EQ(dir.filename().string().size(), 25u);
  // Asking again with only the state folder changed must give a path under the new folder, so a
  // remembered result may not be matched by library alone.
  EXPECT_EQ(learn_state_dir("/t", kLibrary), std::filesystem::path("/t/learn") / dir.filename())
      << "the first library again, under another folder";
}

TEST(LearnStateFile, MissingStateLoadsEmptyAndSavesTheCompleteForm) {
  TempFolder folder;
  LearnContext c = context_in(folder);
  EXPECT_FALSE(learn_state_exists(c.state_dir, c.library));
  auto state = load_own_learn_state(c);
  ASSERT_TRUE(state) << state.error();
  // The empty state of a missing file already carries the context's library, so it can be saved as
  // it is.
  EXPECT_EQ(state->library, c.library);
  EXPECT_EQ(state->last_ok, 0u);
  ASSERT_TRUE(save_learn_state(c, *state));
  EXPECT_TRUE(learn_state_exists(c.state_dir, c.library));
  // Empty and null fields are written too, in this fixed order and without a line feed at the end.
  // "device" stays empty although the context has a device id: a save writes the state's own
  // fields and does not fill them in from the context.
  EXPECT_EQ(read_text(state_file(c)),
            "{\n"
            "  \"version\": 1,\n"
            "  \"library\": \"webdav\\nhttps://dav.example/x\\nuser\\nKEYCHECK\",\n"
            "  \"groups\": {},\n"
            "  \"pending\": null,\n"
            "  \"last_ok\": 0,\n"
            "  \"index_gen\": 0,\n"
            "  \"peer_seen\": {},\n"
            "  \"own_index\": null,\n"
            "  \"peer_index\": {},\n"
            "  \"device\": \"\",\n"
            "  \"retire\": [],\n"
            "  \"owner_nonce\": \"\"\n"
            "}");
}

// Every field set, every kind of map and list both empty and not.
LearnState full_state(const LearnContext& c) {
  LearnState state;
  state.library = c.library;
  // The map keys are given out of order on purpose, "pc-2" before "a", because the written text
  // must have them sorted. The last argument is the group's own "peer_seen", separate from the
  // state's field of that name.
  state.groups["pinyin/temp"] = GroupState{"#drel-learn 1 temp epoch=0\n", "---\n", "", 5, {{"pc-2", 3}, {"a", 1}}};
  state.pending = Pending{"0123456789abcdef", {{"completion", GroupState{"c", "b\x01", "l", 0, {}}}}};
  state.last_ok = 1700000000;
  state.index_gen = 4;
  state.peer_seen = {{"pc-2", 3}};
  state.own_index = Index{4, {{"b", "h2"}, {"a", "h1"}}, "nonce"};
  state.peer_index = {{"pc-2", Index{3, {}, ""}}};
  state.device = "pc-1";
  state.retire = {"old-1", "old-0"};
  state.owner_nonce = "ff";
  return state;
}

// A minute later, as a quiet round records it: "last_ok" rewritten in place when it can be.
template <class... Rest>
std::expected<bool, std::string> rewrite_a_minute_on(const LearnContext& c, LearnState& state, Rest&&... rest) {
  // The state moves on even when the rewrite is refused or fails, so afterwards it can be ahead of
  // the file. From 1700000000 the sum still has ten digits, which is what lets the new value fit
  // in the old place.
  state.last_ok += 60;
  return save_learn_state_last_ok(c, state, std::forward<Rest>(rest)...);
}

TEST(LearnStateFile, FullStateSavesByteExactlyAndLoadsBack) {
  TempFolder folder;
  LearnContext c = context_in(folder);
  const LearnState state = full_state(c);
  ASSERT_TRUE(save_learn_state(c, state));
  const std::string first = read_text(state_file(c));
  EXPECT_NE(first.find("\"base\": \"b\\u0001\""), std::string::npos);
  // The eight spaces of indent pick out the map inside the group; the state's own "peer_seen" sits
  // less deep and has no "a".
  EXPECT_NE(first.find("\"peer_seen\": {\n        \"a\": 1,\n        \"pc-2\": 3\n      }"), std::string::npos)
      << first;
  EXPECT_LT(first.find("\"a\": \"h1\""), first.find("\"b\": \"h2\""));
  // Saving an equal state again must give the same bytes, so the text depends on nothing but the
  // state.
  ASSERT_TRUE(save_learn_state(c, state));
  EXPECT_EQ(read_text(state_file(c)), first);
  auto loaded = load_own_learn_state(c);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, state);
  EXPECT_EQ(learn_state_to_text(*loaded), first);
}

TEST(LearnStateFile, TextIsTheGenericWritersIndentedForm) {
  TempFolder folder;
  LearnState state = full_state(context_in(folder));
  // Mixes characters that need an escape, the byte 0x7f, which is written as it is, and a lone
  // 0xff, which is not valid UTF-8.
  state.groups["pinyin/freq"] = GroupState{"q\"\\\t\x7f\r\n", "\xe4\xbd\xa0\xff", "\b\f", 0, {}};
  // Long enough to leave in several pieces, cut inside characters.
  std::string many;
  // Five bytes a turn make 2.5 million bytes, and each tab grows to two in the text, so about 3
  // million are written for this field.
  for (int i = 0; i < 500000; ++i) many += "a\xe4\xbd\xa0\t";
  state.groups["pinyin/long"] = GroupState{many, "", many + "\xff", 0, {}};
  // Every byte below 0x80 beside characters of two to four bytes, in runs both shorter and longer
  // than a word.
  std::string every;
  // The runs are 1 to 11 bytes long, so they fall on both sides of an eight-byte word and shift
  // where the next one starts. The literal is split after \xa9 because a hex escape would
  // otherwise take the letters a to f that follow as more digits.
  for (int c = 0; c < 0x80; ++c)
    every += std::string(static_cast<std::size_t>(c % 11 + 1), static_cast<char>(c)) +
             "\xc3\xa9"
             "abcdefgh\xf0\x9f\x98\x80";
  state.groups["pinyin/every"] = GroupState{every, every + every, "", 0, {}};
  const std::string text = learn_state_to_text(state);
  auto reread = utils::json::OrderedValue::parse(text);
  // The generic JSON library serves as the reference: it keeps the keys in the order read, so a
  // difference in order, indent or escaping shows up here.
  EXPECT_EQ(reread.dump(2, ' ', false, utils::json::OrderedValue::error_handler_t::replace), text);
  // The stray 0xff has become U+FFFD, the three bytes ef bf bd, while the valid character before
  // it is unchanged.
  EXPECT_NE(text.find("\"base\": \"\xe4\xbd\xa0\xef\xbf\xbd\""), std::string::npos);
  auto loaded = learn_state_from_text(text);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->groups.at("pinyin/long").contrib, many);
  // A text with invalid bytes therefore does not load back equal to what was saved; valid text, as
  // in the line above, does.
  EXPECT_EQ(loaded->groups.at("pinyin/long").last_base, many + "\xef\xbf\xbd");
}

TEST(LearnStateFile, LoadErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;  // after "读取学习数据状态失败: "
  };
  // The required fields without a version, so that in the case built from it the version is the
  // only thing wrong.
  constexpr std::string_view kRest = R"("library":"","groups":{},"last_ok":0,"index_gen":0,"peer_seen":{})";
  const std::string v2 = "{\"version\":2," + std::string(kRest) + "}";
  // The version is judged before the fields: {"version":"1"} lacks everything else and still gets
  // the version error. A version that is no non-negative whole number (a text, 1.5, -1, absent, or
  // a document that is not an object) is reported as None. A field missing inside a nested object
  // is named together with the outer field that holds it.
  const Case cases[] = {
      {"{", ""},  // parse error: checked by prefix below
      {v2, "学习状态版本不支持: Some(2)"},
      {R"({"version":"1"})", "学习状态版本不支持: None"},
      {R"({"version":1.5})", "学习状态版本不支持: None"},
      {R"({"version":-1})", "学习状态版本不支持: None"},
      {R"({"library":""})", "学习状态版本不支持: None"},
      {"[1]", "学习状态版本不支持: None"},
      {R"({"version":1,"library":"","groups":{},"index_gen":0,"peer_seen":{}})",
       "学习状态格式错误: missing field `last_ok`"},
      {R"({"version":1,"library":"","groups":{},"last_ok":0,"peer_seen":{}})",
       "学习状态格式错误: missing field `index_gen`"},
      {R"({"version":1,"library":"","groups":{},"last_ok":0,"index_gen":0})",
       "学习状态格式错误: missing field `peer_seen`"},
      {R"({"version":1,"library":"","groups":{"g":{"contrib":"","base":"","last_base":"","base_at":0}},"last_ok":0,"index_gen":0,"peer_seen":{}})",
       "学习状态格式错误: missing field `peer_seen` (field `groups`)"},
      {R"({"version":1,"library":"","groups":{},"pending":{"groups":{}},"last_ok":0,"index_gen":0,"peer_seen":{}})",
       "学习状态格式错误: missing field `token` (field `pending`)"},
      {R"({"version":1,"library":"","groups":{},"last_ok":0,"index_gen":0,"peer_seen":{},"own_index":{"gen":1}})",
       "学习状态格式错误: missing field `objects` (field `own_index`)"},
      {R"({"version":1,"library":"","groups":{},"last_ok":-1,"index_gen":0,"peer_seen":{}})",
       "学习状态格式错误: invalid type"},
  };
  for (const Case& test : cases) {
    TempFolder folder;
    LearnContext c = context_in(folder);
    folder.put(std::filesystem::relative(state_file(c), folder.path()).string(), std::string(test.text));
    auto loaded = load_own_learn_state(c);
    ASSERT_FALSE(loaded) << test.text;
    const std::string expected = "读取学习数据状态失败: " + std::string(test.error);
    if (test.error.empty()) {
      EXPECT_TRUE(loaded.error().starts_with("读取学习数据状态失败: 学习状态解析失败: ")) << loaded.error();
    } else {
      // Only the beginning is compared, so a case may give just the fixed part of an error, such
      // as "invalid type", and leave the details after it open.
      EXPECT_TRUE(loaded.error().starts_with(expected)) << loaded.error();
    }
  }
}

TEST(LearnStateFile, DefaultsLastKeyWinsAndLibraryBinding) {
  TempFolder folder;
  LearnContext c = context_in(folder);
  folder.put(
      std::filesystem::relative(state_file(c), folder.path()).string(),
      R"({"version":1,"library":"","groups":{},"pending":null,"last_ok":3,"last_ok":4,"index_gen":0,"peer_seen":{},)"
      R"("own_index":{"gen":2,"objects":{}},"unknown":true})");
  auto loaded = load_own_learn_state(c);
  ASSERT_TRUE(loaded) << loaded.error();
  // "last_ok" stands twice in the text, as 3 and then 4, and the later one counts.
  EXPECT_EQ(loaded->last_ok, 4u);
  // An empty library in the file is accepted and takes the context's; only a different, non-empty
  // one is refused below.
  EXPECT_EQ(loaded->library, c.library);
  EXPECT_FALSE(loaded->pending);
  EXPECT_EQ(loaded->own_index->owner, "");
  EXPECT_TRUE(loaded->retire.empty());

  loaded->library = "another\nlibrary";
  // A save does not compare the state's library with the context's. The state goes into the
  // context's folder as it is, and the mismatch comes out at the next load.
  ASSERT_TRUE(save_learn_state(c, *loaded));
  EXPECT_EQ(load_own_learn_state(c), std::unexpected(std::string("学习数据状态属于另一个同步库")));
}

TEST(LearnStateFile, StateFileThatIsAFolder) {
  TempFolder folder;
  LearnContext c = context_in(folder);
  // A folder under the file's name is not the same as a missing file: the load must report the
  // read error and not hand back an empty state, which would pass for a first start.
  std::filesystem::create_directories(state_file(c));
  EXPECT_FALSE(learn_state_exists(c.state_dir, c.library));
  auto loaded = load_own_learn_state(c);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("读取学习数据状态失败: ")) << loaded.error();
  auto saved = save_learn_state(c, LearnState{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("保存学习数据状态失败: ")) << saved.error();
  // A failed rename leaves no temporary behind.
  EXPECT_FALSE(std::filesystem::exists(state_file(c).parent_path() / ".state.json.tmp"));
}

// Fails the n-th write call; the file system's other calls are real.
class FailingWrites : public platform::FileSystem {
 public:
  // Nothing reaches the file before the error, and ENOSPC gives the tests a known system text to
  // compare. Writes in sequence and writes at an offset are both covered.
  platform::SysResult<std::size_t> write_some(int fd, utils::ByteView bytes) override {
    if (fail) return std::unexpected(platform::SysError{ENOSPC});
    return FileSystem::write_some(fd, bytes);
  }
  platform::SysResult<std::size_t> write_some_at(int fd, utils::ByteView bytes, std::uint64_t offset) override {
    if (fail) return std::unexpected(platform::SysError{ENOSPC});
    return FileSystem::write_some_at(fd, bytes, offset);
  }
  // While this is set every write fails, not just one; a test clears it to let the same object
  // write again.
  bool fail = true;
};

TEST(LearnStateFile, FailedWriteKeepsTheOldFileAndTheNextSaveReplacesTheTemporary) {
  TempFolder folder;
  LearnContext c = context_in(folder);
  LearnState state;
  state.last_ok = 1;
  ASSERT_TRUE(save_learn_state(c, state));
  FailingWrites disk;
  state.last_ok = 2;
  auto failed = save_learn_state(c, state, disk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "保存学习数据状态失败: No space left on device");
  // After a failed write the temporary stays, unlike after a failed rename. Its name is fixed, so
  // the next save must cope with finding it there.
  EXPECT_TRUE(std::filesystem::exists(state_file(c).parent_path() / ".state.json.tmp"));
  EXPECT_EQ(load_own_learn_state(c)->last_ok, 1u);
  disk.fail = false;
  ASSERT_TRUE(save_learn_state(c, state, disk));
  EXPECT_EQ(load_own_learn_state(c)->last_ok, 2u);
  EXPECT_FALSE(std::filesystem::exists(state_file(c).parent_path() / ".state.json.tmp"));
}

// Gives 0 when nothing can be found by the name. A changed number means that another file was
// renamed into place, an equal one that the file was kept.
ino_t inode_of(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The library text padded so that last_ok's digits start `from_sector_end` bytes before a
// sector ends.
LearnState with_last_ok_near_sector_end(const LearnContext& c, std::size_t from_sector_end) {
  // The library stands before "last_ok" in the text, so each added x moves the digits by one byte.
  // If they start at 100 within a sector and 10 is asked for, (512 - 10 - 100 + 512) % 512 = 402
  // bytes are added and they start at 502. The added 512 keeps the difference from going below
  // zero. The state's library then differs from the context's, so such a file can be compared as
  // text but not loaded with that context.
  LearnState state = full_state(c);
  const std::string text = learn_state_to_text(state);
  const std::size_t at = text.find("\"last_ok\": ") + 11;
  state.library += std::string((512 - from_sector_end - at % 512 + 512) % 512, 'x');
  return state;
}

TEST(LearnStateFile, LastOkAloneIsRewrittenInPlaceOnlyInTheFileOfTheLastSave) {
  struct Case {
    const char* name;
    std::function<LearnState(const LearnContext&)> saved;  // the state the last whole save wrote
    std::function<void(const LearnContext&)> between;      // what happens before the rewrite
    std::uint64_t last_ok;
    bool in_place;
  };
  // The old value has ten digits; an eleven-digit or nine-digit one is refused, since the bytes
  // after it would have to move. Starting 10 bytes before a sector's end, the digits fill 502 to
  // 511 and may be rewritten; starting 9 before it, the last digit would fall into the next
  // sector.
  const std::vector<Case> cases = {
      {"digits as long", full_state, {}, 1700000060, true},
      {"same value", full_state, {}, 1700000000, true},
      {"digits longer", full_state, {}, 17000000000, false},
      {"digits shorter", full_state, {}, 170000000, false},
      {"another library saved since", full_state,
       [](const LearnContext& c) { ASSERT_TRUE(save_learn_state(context_in_other(c), LearnState{})); }, 1700000060,
       true},
      {"the file replaced since by the same bytes", full_state,
       [](const LearnContext& c) {
         // The bytes are equal but the inode is new, so what counts is which file it is and not
         // what it contains.
         const auto copy = state_file(c).parent_path() / "copy";
         std::filesystem::copy_file(state_file(c), copy);
         std::filesystem::rename(copy, state_file(c));
       },
       1700000060, false},
      {"the digits end a sector",
       [](const LearnContext& c) { return with_last_ok_near_sector_end(c, 10); },
       {},
       1700000060,
       true},
      {"the digits would straddle two sectors",
       [](const LearnContext& c) { return with_last_ok_near_sector_end(c, 9); },
       {},
       1700000060,
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempFolder folder;
    const LearnContext c = context_in(folder);
    LearnState state = test.saved(c);
    ASSERT_TRUE(save_learn_state(c, state));
    if (test.between) test.between(c);
    const std::string before = read_text(state_file(c));
    const ino_t inode = inode_of(state_file(c));
    const std::uint64_t saves = learn_state_saves();
    state.last_ok = test.last_ok;
    auto patched = save_learn_state_last_ok(c, state);
    // A refusal is a value and not an error: the outer result holds in either case, and the bool
    // inside tells whether the digits were written.
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(*patched, test.in_place);
    // A rewrite in place counts as a save, so a state kept in memory can be recognised as
    // outdated; a refused one leaves the counter alone.
    EXPECT_EQ(learn_state_saves(), saves + (test.in_place ? 1 : 0));
    // The inode stays the same even when the digits changed, which shows that no new file was
    // renamed over the old one.
    EXPECT_EQ(inode_of(state_file(c)), inode);
    EXPECT_EQ(read_text(state_file(c)), test.in_place ? learn_state_to_text(state) : before);
    if (!test.in_place) continue;
    // A second rewrite follows the first.
    EXPECT_EQ(rewrite_a_minute_on(c, state), true);
    EXPECT_EQ(read_text(state_file(c)), learn_state_to_text(state));
  }
}

TEST(LearnStateFile, AFailedRewriteOfLastOkLeavesTheNextToAWholeSave) {
  TempFolder folder;
  const LearnContext c = context_in(folder);
  LearnState state = full_state(c);
  ASSERT_TRUE(save_learn_state(c, state));
  FailingWrites disk;
  auto failed = rewrite_a_minute_on(c, state, disk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "保存学习数据状态失败: No space left on device");
  EXPECT_EQ(load_own_learn_state(c)->last_ok, 1700000000u);
  // After a failed write the process no longer vouches for what the file holds, so even a working
  // file system gets a refusal until a whole save has succeeded.
  EXPECT_EQ(save_learn_state_last_ok(c, state), false);
  ASSERT_TRUE(save_learn_state(c, state));
  EXPECT_EQ(save_learn_state_last_ok(c, state), true);
  EXPECT_EQ(read_text(state_file(c)), learn_state_to_text(state));
}

// The rewrite opens the file by its name and compares what it opened: whatever took the name
// since gets a whole save, and a pipe there holds nothing up.
TEST(LearnStateFile, LastOkIsNotRewrittenInWhatTookTheFilesName) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> take;
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
      {"a folder",
       [](const std::filesystem::path& file) {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       }},
      {"a pipe without a reader",
       [](const std::filesystem::path& file) {
         std::filesystem::remove(file);
         // Opening a pipe that has nobody at the other end normally blocks, so a rewrite that
         // opened it plainly would hang here instead of returning false.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempFolder folder;
    const LearnContext c = context_in(folder);
    LearnState state = full_state(c);
    ASSERT_TRUE(save_learn_state(c, state));
    test.take(state_file(c));
    const std::uint64_t saves = learn_state_saves();
    auto patched = rewrite_a_minute_on(c, state);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_FALSE(*patched);
    EXPECT_EQ(learn_state_saves(), saves);
    // The name has to be cleared first, since the save's rename cannot put a file over a folder.
    // Removing a name that is already gone does no harm.
    std::filesystem::remove(state_file(c));
    ASSERT_TRUE(save_learn_state(c, state));
    EXPECT_EQ(rewrite_a_minute_on(c, state), true);
    EXPECT_EQ(read_text(state_file(c)), learn_state_to_text(state));
  }
}

// After a first rewrite the file is held open for the next one: that one goes into the file by
// its name as the rewrite before left it, and into nothing else.
TEST(LearnStateFile, ARewriteAfterAnotherFollowsTheFilesName) {
  struct Case {
    const char* name;
    std::function<void(const LearnContext&, LearnState&)> between;  // after the first rewrite
    bool in_place;
  };
  // Frees the name and then lets the caller put something else there, or nothing. The cases hold
  // it by reference, so it must live as long as their list.
  auto replace = [](const LearnContext& c, auto&& make) {
    std::filesystem::remove(state_file(c));
    make(state_file(c));
  };
  const std::vector<Case> cases = {
      {"nothing", {}, true},
      {"replaced by a copy of its bytes",
       [](const LearnContext& c, LearnState&) {
         const auto copy = state_file(c).parent_path() / "copy";
         std::filesystem::copy_file(state_file(c), copy);
         std::filesystem::rename(copy, state_file(c));
       },
       false},
      {"removed", [&](const LearnContext& c, LearnState&) { replace(c, [](const auto&) {}); }, false},
      {"a folder in its place",
       [&](const LearnContext& c, LearnState&) {
         replace(c, [](const auto& file) { std::filesystem::create_directory(file); });
       },
       false},
      {"a pipe in its place",
       [&](const LearnContext& c, LearnState&) {
         replace(c, [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); });
       },
       false},
      {"written in place by another program",
       [](const LearnContext& c, LearnState&) {
         std::string text = read_text(state_file(c));
         // Changing one byte keeps the length, and truncating keeps the inode, so neither the size
         // nor the identity of the file gives the change away.
         text.back() = text.back() == ' ' ? '\t' : ' ';
         std::ofstream(state_file(c), std::ios::binary | std::ios::trunc) << text;
         // Told by its times even where the write falls within the clock tick of the rewrite's.
         std::filesystem::last_write_time(state_file(c), std::filesystem::file_time_type{});
       },
       false},
      {"saved whole since",
       [](const LearnContext& c, LearnState& state) {
         // The save puts a new file under the name while the one held open is the old. The changed
         // "index_gen" makes their texts differ, so digits written into the old file would show in
         // the final comparison.
         state.index_gen += 1;
         ASSERT_TRUE(save_learn_state(c, state));
       },
       true},
      {"another library's state rewritten since",
       [](const LearnContext& c, LearnState&) {
         const LearnContext other = context_in_other(c);
         // Both files have been rewritten by this process, in turn. Going on to the other one must
         // not lose what is known of the first, nor send the first one's digits into the other
         // file.
         LearnState theirs = full_state(other);
         ASSERT_TRUE(save_learn_state(other, theirs));
         ASSERT_EQ(rewrite_a_minute_on(other, theirs), true);
         EXPECT_EQ(read_text(state_file(other)), learn_state_to_text(theirs));
       },
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempFolder folder;
    const LearnContext c = context_in(folder);
    LearnState state = full_state(c);
    ASSERT_TRUE(save_learn_state(c, state));
    ASSERT_EQ(rewrite_a_minute_on(c, state), true);
    if (test.between) test.between(c, state);
    // Only a regular file is read: the name may be gone or lead to a folder by now, and reading a
    // pipe without a writer would block.
    const bool was_file = std::filesystem::is_regular_file(state_file(c));
    const std::string before = was_file ? read_text(state_file(c)) : "";
    auto patched = rewrite_a_minute_on(c, state);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(*patched, test.in_place);
    if (test.in_place) {
      EXPECT_EQ(read_text(state_file(c)), learn_state_to_text(state));
    } else if (was_file) {
      EXPECT_EQ(read_text(state_file(c)), before) << "what took the name is left as it is";
    }
  }
}

platform::FileStamp stamp_by_name(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return platform::stamp_of(info);
}

// A caller that has just looked at the file by its name hands that look to the rewrite, which then
// takes it for its own: only a look showing the file as the last rewrite left it lets it write.
TEST(LearnStateFile, ARewriteTakesTheCallersLookAtTheFilesName) {
  struct Case {
    const char* name;
    bool rewritten_before;                                         // the file is held open from a rewrite
    // Takes the real stamp and may falsify one field of it. The file itself is untouched, so a
    // refusal can only come from the look that was handed in.
    std::function<platform::FileStamp(platform::FileStamp)> look;  // from the file as it is
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"the file as the rewrite left it", true, [](platform::FileStamp now) { return now; }, true},
      {"another file by the name", true,
       [](platform::FileStamp now) {
         now.inode += 1;
         return now;
       },
       false},
      {"the file changed since", true,
       [](platform::FileStamp now) {
         now.ctime_ns += 1;
         return now;
       },
       false},
      {"another file, no rewrite before: the file opened is compared", false,
       [](platform::FileStamp now) {
         now.inode += 1;
         return now;
       },
       true},
  };
  // In the last case no file is held open yet, so the rewrite opens it by name and compares what
  // it opened; the falsified look does not matter there. Once a file is held open, the look
  // decides.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempFolder folder;
    const LearnContext c = context_in(folder);
    LearnState state = full_state(c);
    ASSERT_TRUE(save_learn_state(c, state));
    if (test.rewritten_before) {
      ASSERT_EQ(rewrite_a_minute_on(c, state), true);
    }
    const std::string before = read_text(state_file(c));
    auto patched =
        rewrite_a_minute_on(c, state, platform::system_file_system(), test.look(stamp_by_name(state_file(c))));
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(*patched, test.in_place);
    EXPECT_EQ(read_text(state_file(c)), test.in_place ? learn_state_to_text(state) : before);
  }
}

class FixedRandom : public platform::Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // Counts up from 0xA0, so sixteen bytes give a0 to af, the 32 hex digits expected of the
    // nonce.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
};

TEST(LearnStateFile, OwnerNonceIsMadeOnceAndSaved) {
  TempFolder folder;
  LearnContext c = context_in(folder);
  // The library is left empty, which the later load accepts and binds to the context.
  LearnState state;
  FixedRandom random;
  auto nonce = ensure_owner_nonce(c, state, random);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(*nonce, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(load_own_learn_state(c)->owner_nonce, *nonce);
  // With the file gone, a second save would be seen at once by its coming back. The nonce already
  // in the state is returned without touching the disk.
  std::filesystem::remove(state_file(c));
  EXPECT_EQ(ensure_owner_nonce(c, state, random), *nonce);
  EXPECT_FALSE(std::filesystem::exists(state_file(c)));  // nothing saved the second time
}

TEST(LearnStateFile, PreviousStateOfTheSameLibraryId) {
  TempFolder folder;
  const std::string id = "webdav\nhttps://dav.example/x\nuser";
  // The times are set last, because putting the override text in place would renew them. The
  // broken file is first saved properly, so its folder is like the others.
  auto write_state = [&](const std::string& library, long mtime, std::string_view override_text = {}) {
    LearnContext c = context_in(folder, library);
    LearnState s;
    s.library = library;
    s.last_ok = static_cast<std::uint64_t>(mtime);
    ASSERT_TRUE(save_learn_state(c, s));
    if (!override_text.empty())
      folder.put(std::filesystem::relative(state_file(c), folder.path()).string(), std::string(override_text));
    struct utimbuf times {
      mtime, mtime
    };
    ::utime(state_file(c).c_str(), &times);
  };
  write_state(id + "\nOLD1", 1000);
  write_state(id + "\nOLD2", 2000);
  write_state(id + "\nBROKEN", 3000, "{");
  write_state("s3\nother\nOLDX", 4000);
  write_state(id + "\nCURRENT", 5000);
  // The newest file is the current library's own and is passed over, the one at 4000 has another
  // id, and the one at 3000 cannot be parsed. That leaves OLD2 at 2000, ahead of OLD1 at 1000.
  auto previous = find_previous_learn_state(folder.path(), id + "\nCURRENT");
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->library, id + "\nOLD2");
  // A library's own state is not a previous one, so a library with no other key finds nothing. A
  // missing state folder gives the same answer and no error.
  EXPECT_EQ(find_previous_learn_state(folder.path(), "s3\nother\nOLDX"), std::nullopt);
  EXPECT_EQ(find_previous_learn_state(folder.path() / "none", id), std::nullopt);
}

TEST(LearnStateFile, WriteFileReplacing) {
  TempFolder folder;
  const auto target = folder.path() / "a" / "b" / "file.toml";
  // Neither "a" nor "b" exists yet, so the write must create the folders above its target.
  ASSERT_TRUE(write_file_replacing(target, utils::as_bytes("one")));
  ASSERT_TRUE(write_file_replacing(target, utils::as_bytes("two")));
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(utils::testing::all_entries(folder.path() / "a" / "b"), std::vector<std::string>{"file.toml"});
  FailingWrites disk;
  EXPECT_FALSE(write_file_replacing(target, utils::as_bytes("three"), disk));
  EXPECT_EQ(read_text(target), "two");
  // The listing also catches a leftover under a name that cannot be known beforehand. Here a
  // failed write removes its temporary, while a failed write of the state file leaves its own
  // behind.
  EXPECT_EQ(utils::testing::all_entries(folder.path() / "a" / "b"), std::vector<std::string>{"file.toml"});
}

}  // namespace
}  // namespace drel::sync
