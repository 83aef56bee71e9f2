// The state is read as its text comes, without one tree of it. The errors below are those the
// reader of one parsed tree of the whole text gave (it was checked against it over these texts
// before it went): the same record order, the same repeated-key rules, the same error places.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/log.h"
#include "sync/local/state_file.h"

namespace drel::sync_service {
namespace {

// `extra` is spliced in after the device, so it has to bring its own leading comma. The keys stand
// in the order the writer uses, which the round-trip test depends on.
std::string entry_text(const std::string& device, int lamport, const std::string& extra = "") {
  return R"({"hash":")" + std::string(64, 'a') + R"(","base":null,"deleted":false,"lamport":)" +
         std::to_string(lamport) + R"(,"device":")" + device + "\"" + extra + "}";
}

// A state with every member, a file map and two cached manifests.
std::string full_state_text() {
  return R"({"device":"pc","lamport":6,"gen_":3,"last_nonce":"n","files":{"a/文件.txt":)" + entry_text("pc", 1) +
         R"(,"b":)" + entry_text("ph", 2, R"(,"absorbed":["h1","h2"],"exec":true)") +
         R"(},"remote_cache":{"ph":{"device":"ph","gen_":2,"lamport":4,"files":{"x":)" + entry_text("ph", 4) +
         R"(},"nonce":"","prev":""},"tab":{"device":"tab","gen_":1,"lamport":1,"files":{},"nonce":"","prev":""}},)"
         R"("published_digest":"d",)"
         R"("pending":["p1"],"retry":{"failures":1,"next_at":2,"halted":null,"last_error":"e"},"last_ok":7,)"
         R"("group":"pc","group_name":"家","group_name_at":3,"identity_confirmed":true,)"
         R"("retired_ids":[{"id":"old","nonce":"n","gen_":2}],"id_source":"name","quota_hit":false})";
}

// The text before `files` is 23 bytes long, so the map's opening brace is byte 24. The columns
// expected in the cases on escapes and nesting build on this.
std::string with_files(const std::string& files) { return R"({"device":"pc","files":)" + files + "}"; }
std::string with_cache(const std::string& cache) { return R"({"device":"pc","remote_cache":)" + cache + "}"; }
// The text leaves out "nonce" and "prev" and still loads, so the cases can add one of them, or a
// second "files", through `extra`, again with a leading comma.
std::string manifest_text(const std::string& files, const std::string& extra = "") {
  return R"({"device":"x","gen_":1,"lamport":1,"files":)" + files + extra + "}";
}

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  std::string text;
  std::string error;  // empty: the text loads
};

// Field suffixes pile up from the inside out: a bad `failures` ends in "(field `failures`) (field
// `retry`)". Two numbers sit one past a limit: 4294967296 is 2^32 and is out of range for u32,
// while 18446744073709551616 is 2^64, which the parser already takes as floating point, hence the
// different message. Among faults in several map entries, the smallest key wins and not the first
// in the text: with "z" and "b" both bad, the error is that of "b".
std::vector<Case> cases() {
  // A faultless entry, so that a case that combines it with a bad one can fail through the bad one
  // alone. Placed after a bad entry under the same key it makes the text load, because the later
  // value replaces the earlier one together with its fault.
  const std::string good_entry = entry_text("pc", 1);
  std::vector<Case> out = {
      {full_state_text(), ""},
      // Empty, white space, not JSON, a byte-order mark, trailing bytes.
      {"", "syntax error at line 1 column 0"},
      {" \n\t", "syntax error at line 2 column 1"},
      {"garbage", "syntax error at line 1 column 0"},
      {"\xEF\xBB\xBF{\"device\":\"pc\"}", "byte-order mark before the value at line 1 column 0"},
      {"\xEF\xBB", "syntax error at line 1 column 2"},
      {" \n{\"device\":\"pc\"}\r\n\t ", ""},
      {R"({"device":"pc"} {})", "syntax error at line 1 column 16"},
      {R"({"device":"pc"}x)", "syntax error at line 1 column 15"},
      {"{\"device\":\"pc\",\n\"files\":{\n\"a\":x}}", "syntax error at line 3 column 4"},
      // Not a record, records missing fields, wrong types.
      {"[]", "invalid type: sequence, expected struct SyncState"},
      {"null", "invalid type: null, expected struct SyncState"},
      {"7", "invalid type: integer, expected struct SyncState"},
      {R"("pc")", "invalid type: string, expected struct SyncState"},
      {"{}", "missing field `device`"},
      {R"({"device":7})", "invalid type: integer, expected a string (field `device`)"},
      {R"({"device":"PC"})", "invalid device id"},
      {R"({"device":""})", "invalid device id"},
      {R"({"device":"pc","lamport":-1})", "invalid type: integer, expected u64 (field `lamport`)"},
      {R"({"device":"pc","lamport":1.0})", "invalid type: floating point, expected u64 (field `lamport`)"},
      {R"({"device":"pc","lamport":18446744073709551616})",
       "invalid type: floating point, expected u64 (field `lamport`)"},
      {R"({"device":"pc","gen_":"1","lamport":[]})", "invalid type: sequence, expected u64 (field `lamport`)"},
      {R"({"device":"pc","retry":{"failures":4294967296,"next_at":0}})",
       "invalid value: integer out of range, expected u32 (field `failures`) (field `retry`)"},
      {R"({"device":"pc","retry":{"next_at":0}})", "missing field `failures` (field `retry`)"},
      {R"({"device":"pc","retry":[]})", "invalid type: sequence, expected struct RetryState (field `retry`)"},
      {R"({"device":"pc","pending":[null]})", "invalid type: null, expected a string (field `pending`)"},
      {R"({"device":"pc","quota_hit":null})", "invalid type: null, expected a boolean (field `quota_hit`)"},
      {R"({"device":"pc","id_source":"other"})", "unknown variant, expected one of the id sources (field `id_source`)"},
      {R"({"device":"pc","retired_ids":[{"id":"a","gen_":1}]})", "missing field `nonce` (field `retired_ids`)"},
      {R"({"lamport":"x","files":{"a":{}}})", "missing field `device`"},
      // The file map: wrong shapes, entries with faults, faults in several entries.
      {with_files("[]"), "invalid type: sequence, expected a map (field `files`)"},
      {with_files("null"), "invalid type: null, expected a map (field `files`)"},
      {with_files("{}"), ""},
      {with_files(R"({"a":7})"), "invalid type: integer, expected struct Entry (field `files`)"},
      {with_files(R"({"a":[]})"), "invalid type: sequence, expected struct Entry (field `files`)"},
      {with_files(R"({"a":{"deleted":false,"lamport":1,"device":"pc"}})"), "missing field `hash` (field `files`)"},
      {with_files(R"({"a":{"hash":7,"deleted":false,"lamport":1,"device":"pc"}})"),
       "invalid type: integer, expected a string (field `files`)"},
      {with_files(R"({"a":)" + entry_text("pc", 1, R"(,"absorbed":null)") + "}"),
       "invalid type: null, expected a sequence (field `files`)"},
      {with_files(R"({"a":)" + entry_text("pc", 1, R"(,"absorbed":["h",{}])") + "}"),
       "invalid type: map, expected a string (field `files`)"},
      {with_files(R"({"a":)" + entry_text("pc", 1, R"(,"exec":1)") + "}"),
       "invalid type: integer, expected a boolean (field `files`)"},
      {with_files(R"({"z":{"hash":1},"b":{"lamport":"x"},"c":)" + good_entry + "}"),
       "missing field `hash` (field `files`)"},
      {with_files(R"({"a":{"hash":"h","deleted":false,"lamport":-5,"device":"pc","deep":{"x":[1,{"y":2}]}}})"),
       "invalid type: integer, expected u64 (field `files`)"},
      // Repeated keys: an error only where a record defines the key, the later value in maps.
      {R"({"device":"pc","device":"pc"})", "duplicate field `device`"},
      {R"({"device":"pc","files":{},"files":{}})", "duplicate field `files`"},
      {R"({"device":"pc","x":1,"x":2,"retry":{"failures":0,"next_at":0,"y":1,"y":2}})", ""},
      {R"({"device":"pc","retry":{"failures":0,"failures":0,"next_at":0}})",
       "duplicate field `failures` (field `retry`)"},
      {R"({"device":"pc","retired_ids":[{"id":"a","nonce":"n","id":"a"}]})",
       "duplicate field `id` (field `retired_ids`)"},
      {R"({"device":"pc","lamport":"x","lamport":1})", "duplicate field `lamport`"},
      {R"({"device":7,"files":{},"files":[]})", "invalid type: integer, expected a string (field `device`)"},
      {with_files(R"({"a":{"hash":"h","hash":"h","deleted":false,"lamport":1,"device":"pc"}})"),
       "duplicate field `hash` (field `files`)"},
      {with_files(R"({"a":)" + entry_text("pc", 1, R"(,"exec":true,"exec":true)") + "}"),
       "duplicate field `exec` (field `files`)"},
      {with_files(R"({"a":{"hash":1},"a":)" + good_entry + "}"), ""},
      {with_files(R"({"a":)" + good_entry + R"(,"a":{"hash":1}})"),
       "invalid type: integer, expected a string (field `files`)"},
      {with_files(R"({"a":{"hash":"h","hash":"h"},"a":)" + good_entry + "}"), ""},
      {with_files(R"({"a":)" + entry_text("pc", 1, R"(,"w":1,"w":2)") + "}"), ""},
      {with_files(R"({"b":)" + good_entry + R"(,"a":)" + entry_text("ph", 2) + R"(,"b":)" + entry_text("ph", 3) + "}"),
       ""},
      // The cached manifests.
      {with_cache("[]"), "invalid type: sequence, expected a map (field `remote_cache`)"},
      {with_cache(R"({"x":7})"), "invalid type: integer, expected struct Manifest (field `remote_cache`)"},
      {with_cache(R"({"x":[]})"), "invalid type: sequence, expected struct Manifest (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text("{}") + "}"), ""},
      {with_cache(R"({"x":{"device":"x","gen_":1,"lamport":1}})"), "missing field `files` (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text("[]") + "}"),
       "invalid type: sequence, expected a map (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text("null") + "}"),
       "invalid type: null, expected a map (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text(R"({"f":{"hash":2}})") + "}"),
       "invalid type: integer, expected a string (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text("{}", R"(,"prev":"","prev":"")") + "}"),
       "duplicate field `prev` (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text("{}", R"(,"files":{})") + "}"),
       "duplicate field `files` (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text(R"({"f":{"hash":2}})", R"(,"files":{})") + "}"),
       "duplicate field `files` (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text("{}", R"(,"v":1,"v":2)") + R"(,"x":)" + manifest_text("{}") + "}"), ""},
      {with_cache(R"({"x":{"gen_":1},"x":)" + manifest_text("{}") + "}"), ""},
      {with_cache(R"({"x":)" + manifest_text("{}") + R"(,"x":{"gen_":1}})"),
       "missing field `device` (field `remote_cache`)"},
      {with_cache(R"({"z":{"gen_":"1"},"b":{"device":1}})"),
       "invalid type: integer, expected a string (field `remote_cache`)"},
      {with_cache(R"({"x":)" + manifest_text(R"({"f":)" + good_entry + R"(,"g":{"hash":"h","hash":"h"}})") + "}"),
       "duplicate field `hash` (field `remote_cache`)"},
      // Escapes, non-ASCII and invalid UTF-8.
      {with_files(R"({"d\u00e9j\u00e0/\ud83d\ude00.txt":)" + good_entry + "}"), ""},
      {with_files(R"({"\ud800":)" + good_entry + "}"), "syntax error at line 1 column 31"},
      {with_files(R"({"\u12":)" + good_entry + "}"), "syntax error at line 1 column 29"},
      {with_files("{\"\xff\xfe\":" + good_entry + "}"), "syntax error at line 1 column 25"},
      {with_files("{\"a\tb\":" + good_entry + "}"), "syntax error at line 1 column 26"},
      {"{\"device\":\"pc\",\"group_name\":\"\xe5\xae\xb6\"}", ""},
      // Nesting at the limit and one past it, inside a member nobody reads and inside a file map.
      {R"({"device":"pc","x":)" + nested(127) + "}", ""},
      {R"({"device":"pc","x":)" + nested(128) + "}", "recursion limit exceeded at line 1 column 147"},
      {with_files(R"({"a":{"deep":)" + nested(125) + "}}"), "missing field `hash` (field `files`)"},
      {with_files(R"({"a":{"deep":)" + nested(126) + "}}"), "recursion limit exceeded at line 1 column 162"},
  };
  // The nesting cases meet at 128 levels. The outer object is one, so 127 arrays still fit, and
  // the 128th is refused at column 147: 19 bytes of prefix plus 128 brackets, the refused one
  // counted. Within a file entry three objects are open already, so 125 arrays fit and the missing
  // hash is reported; the 126th is refused at 36 + 126 = 162.
  return out;
}

// Runs the table through sync_state_from_text, which shares its reader with the file loading, so
// the messages pinned here hold for the content of state files too.
TEST(StateFileReading, EveryTextGivesItsStateOrItsError) {
  for (const Case& c : cases()) {
    auto state = sync_state_from_text(c.text);
    // The message after << is evaluated on failure alone, so error() is not called on a state that
    // loaded. In the other branch "loads" stands in for the missing error, which makes an
    // unexpected success readable in the report.
    if (c.error.empty())
      EXPECT_TRUE(state) << c.text << "\n" << state.error();
    else
      EXPECT_EQ(state ? std::string("loads") : state.error(), c.error) << c.text;
  }
}

// Every member of the full text reaches the state: written again, it is the same text.
TEST(StateFileReading, AFullStateWritesBackAsItWasRead) {
  // Covers reader and writer together: a member that one of them drops, renames or puts in another
  // place changes the text. A default value would hide a dropped member, so most members in the
  // text differ from theirs.
  auto state = sync_state_from_text(full_state_text());
  ASSERT_TRUE(state) << state.error();
  // The cached manifest has its own nested file map, which is checked apart from the text so that
  // a loss there is named directly.
  EXPECT_EQ(state->remote_cache.at("ph").files.size(), 1u);
  EXPECT_EQ(sync_state_to_text(*state), full_state_text());
}

// Wherever the text ends early, even inside a multi-byte character, it is a syntax error at
// its end.
TEST(StateFileReading, ATextCutShortIsASyntaxErrorWhereItEnds) {
  const std::string full = full_state_text();
  // The full length is left out, as that text loads. Each shorter prefix lacks at least the last
  // closing brace and so cannot be complete JSON.
  for (std::size_t size = 0; size < full.size(); ++size) {
    auto state = sync_state_from_text(full.substr(0, size));
    ASSERT_FALSE(state) << size;
    // Columns count bytes and the text has no line break, so the error column equals the prefix
    // length. Size 0 gives column 0, and a cut after the first byte of a three-byte character
    // counts that byte as well.
    EXPECT_EQ(state.error(), "syntax error at line 1 column " + std::to_string(size));
  }
}

// A state file far larger than the pieces it is read in loads whole; a fault in its last entry
// moves it aside.
TEST(StateFileReading, ALargeFileReadInPiecesLoadsWhole) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time apart. A directory left by an
  // earlier process with the same id is removed first, so an old state.json.bad cannot satisfy the
  // check at the end.
  const fs::path dir = fs::temp_directory_path() / ("drel-state-reading-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string log;
  // The sink holds a reference to `log`, so it has to be taken out again before `log` goes out of
  // scope.
  utils::set_stderr_sink_for_tests([&log](std::string_view bytes) { log += bytes; });
  // The text is left without its two closing braces, so the same 5000 entries can be ended cleanly
  // for the first file and with a faulty entry for the second.
  std::string large = R"({"device":"pc","files":{)";
  for (int i = 0; i < 5000; ++i)
    large += (i ? ",\"f" : "\"f") + std::to_string(100000 + i) + "\":" + entry_text("pc", i);
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before it is loaded. At about 140 bytes an entry it comes to roughly 700 KB.
  std::ofstream(dir / "state.json", std::ios::binary) << large << "}}";
  auto loaded = load_sync_state(dir, "fresh", IdSource::Host);
  // "pc" comes from the file, while "fresh" is what the call passes for a new state, so this shows
  // that the file was really used.
  EXPECT_EQ(loaded.state.device, "pc");
  ASSERT_EQ(loaded.state.files.size(), 5000u);
  // The last entry carries its loop index as lamport, 4999 for "f104999", so an entry lost or
  // mixed up at a piece boundary near the end would show.
  EXPECT_EQ(loaded.state.files.at("f104999").lamport, 4999u);
  EXPECT_EQ(log, "");
  // Opening the file again truncates it. The added entry is valid JSON with a null hash, so the
  // parse succeeds and the record check fails; its three closing braces end the entry, the file
  // map and the state.
  std::ofstream(dir / "state.json", std::ios::binary) << large << R"(,"f2":{"hash":null}}})";
  loaded = load_sync_state(dir, "fresh", IdSource::Host);
  // One bad entry costs the whole state: none of the 5000 good ones is kept, and the result equals
  // a new state built from the arguments.
  EXPECT_EQ(loaded.state, new_sync_state("fresh", IdSource::Host));
  EXPECT_TRUE(fs::exists(dir / "state.json.bad"));
  // An empty sink replaces the lambda while `log` still exists.
  utils::set_stderr_sink_for_tests({});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace drel::sync_service
