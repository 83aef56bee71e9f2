// The state is read as its text comes, without one tree of it: every text must give what the
// reader of the whole parsed tree gives, the same state or the same error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/local/state_file.h"

namespace drel::sync_service {
namespace {

std::string entry_text(const std::string& device, int lamport, const std::string& extra = "") {
  return R"({"hash":")" + std::string(64, 'a') + R"(","base":null,"deleted":false,"lamport":)" +
         std::to_string(lamport) + R"(,"device":")" + device + "\"" + extra + "}";
}

// A state with every member, a file map and two cached manifests.
std::string full_state_text() {
  return R"({"device":"pc","lamport":6,"gen_":3,"last_nonce":"n","files":{"a/文件.txt":)" + entry_text("pc", 1) +
         R"(,"b":)" + entry_text("ph", 2, R"(,"absorbed":["h1","h2"],"exec":true)") +
         R"(},"remote_cache":{"ph":{"device":"ph","gen_":2,"lamport":4,"files":{"x":)" + entry_text("ph", 4) +
         R"(},"nonce":"","prev":""},"tab":{"device":"tab","gen_":1,"lamport":1,"files":{}}},"published_digest":"d",)"
         R"("pending":["p1"],"retry":{"failures":1,"next_at":2,"halted":null,"last_error":"e"},"last_ok":7,)"
         R"("group":"pc","group_name":"家","group_name_at":3,"identity_confirmed":true,)"
         R"("retired_ids":[{"id":"old","nonce":"n","gen_":2}],"id_source":"name","quota_hit":false})";
}

std::string with_files(const std::string& files) { return R"({"device":"pc","files":)" + files + "}"; }
std::string with_cache(const std::string& cache) { return R"({"device":"pc","remote_cache":)" + cache + "}"; }
std::string manifest_text(const std::string& files, const std::string& extra = "") {
  return R"({"device":"x","gen_":1,"lamport":1,"files":)" + files + extra + "}";
}

std::vector<std::string> texts() {
  const std::string good_entry = entry_text("pc", 1);
  std::vector<std::string> out = {
      full_state_text(),
      // Empty, white space, not JSON, a byte-order mark, trailing bytes.
      "",
      " \n\t",
      "garbage",
      "\xEF\xBB\xBF{\"device\":\"pc\"}",
      "\xEF\xBB",
      " \n{\"device\":\"pc\"}\r\n\t ",
      R"({"device":"pc"} {})",
      R"({"device":"pc"}x)",
      "{\"device\":\"pc\",\n\"files\":{\n\"a\":x}}",
      // Not a record, records missing fields, wrong types.
      "[]",
      "null",
      "7",
      R"("pc")",
      "{}",
      R"({"device":7})",
      R"({"device":"PC"})",
      R"({"device":""})",
      R"({"device":"pc","lamport":-1})",
      R"({"device":"pc","lamport":1.0})",
      R"({"device":"pc","lamport":18446744073709551616})",
      R"({"device":"pc","gen_":"1","lamport":[]})",
      R"({"device":"pc","retry":{"failures":4294967296,"next_at":0}})",
      R"({"device":"pc","retry":{"next_at":0}})",
      R"({"device":"pc","retry":[]})",
      R"({"device":"pc","pending":[null]})",
      R"({"device":"pc","quota_hit":null})",
      R"({"device":"pc","id_source":"other"})",
      R"({"device":"pc","retired_ids":[{"id":"a","gen_":1}]})",
      R"({"lamport":"x","files":{"a":{}}})",
      // The file map: wrong shapes, entries with faults, faults in several entries.
      with_files("[]"),
      with_files("null"),
      with_files("{}"),
      with_files(R"({"a":7})"),
      with_files(R"({"a":[]})"),
      with_files(R"({"a":{"deleted":false,"lamport":1,"device":"pc"}})"),
      with_files(R"({"a":{"hash":7,"deleted":false,"lamport":1,"device":"pc"}})"),
      with_files(R"({"a":)" + entry_text("pc", 1, R"(,"absorbed":null)") + "}"),
      with_files(R"({"a":)" + entry_text("pc", 1, R"(,"absorbed":["h",{}])") + "}"),
      with_files(R"({"a":)" + entry_text("pc", 1, R"(,"exec":1)") + "}"),
      with_files(R"({"z":{"hash":1},"b":{"lamport":"x"},"c":)" + good_entry + "}"),
      with_files(R"({"a":{"hash":"h","deleted":false,"lamport":-5,"device":"pc","deep":{"x":[1,{"y":2}]}}})"),
      // Repeated keys: an error only where a record defines the key, the later value in maps.
      R"({"device":"pc","device":"pc"})",
      R"({"device":"pc","files":{},"files":{}})",
      R"({"device":"pc","x":1,"x":2,"retry":{"failures":0,"next_at":0,"y":1,"y":2}})",
      R"({"device":"pc","retry":{"failures":0,"failures":0,"next_at":0}})",
      R"({"device":"pc","retired_ids":[{"id":"a","nonce":"n","id":"a"}]})",
      R"({"device":"pc","lamport":"x","lamport":1})",
      R"({"device":7,"files":{},"files":[]})",
      with_files(R"({"a":{"hash":"h","hash":"h","deleted":false,"lamport":1,"device":"pc"}})"),
      with_files(R"({"a":)" + entry_text("pc", 1, R"(,"exec":true,"exec":true)") + "}"),
      with_files(R"({"a":{"hash":1},"a":)" + good_entry + "}"),
      with_files(R"({"a":)" + good_entry + R"(,"a":{"hash":1}})"),
      with_files(R"({"a":{"hash":"h","hash":"h"},"a":)" + good_entry + "}"),
      with_files(R"({"a":)" + entry_text("pc", 1, R"(,"w":1,"w":2)") + "}"),
      with_files(R"({"b":)" + good_entry + R"(,"a":)" + entry_text("ph", 2) + R"(,"b":)" + entry_text("ph", 3) + "}"),
      // The cached manifests.
      with_cache("[]"),
      with_cache(R"({"x":7})"),
      with_cache(R"({"x":[]})"),
      with_cache(R"({"x":)" + manifest_text("{}") + "}"),
      with_cache(R"({"x":{"device":"x","gen_":1,"lamport":1}})"),
      with_cache(R"({"x":)" + manifest_text("[]") + "}"),
      with_cache(R"({"x":)" + manifest_text("null") + "}"),
      with_cache(R"({"x":)" + manifest_text(R"({"f":{"hash":2}})") + "}"),
      with_cache(R"({"x":)" + manifest_text("{}", R"(,"prev":"","prev":"")") + "}"),
      with_cache(R"({"x":)" + manifest_text("{}", R"(,"files":{})") + "}"),
      with_cache(R"({"x":)" + manifest_text(R"({"f":{"hash":2}})", R"(,"files":{})") + "}"),
      with_cache(R"({"x":)" + manifest_text("{}", R"(,"v":1,"v":2)") + R"(,"x":)" + manifest_text("{}") + "}"),
      with_cache(R"({"x":{"gen_":1},"x":)" + manifest_text("{}") + "}"),
      with_cache(R"({"x":)" + manifest_text("{}") + R"(,"x":{"gen_":1}})"),
      with_cache(R"({"z":{"gen_":"1"},"b":{"device":1}})"),
      with_cache(R"({"x":)" + manifest_text(R"({"f":)" + good_entry + R"(,"g":{"hash":"h","hash":"h"}})") + "}"),
      // Escapes, non-ASCII and invalid UTF-8.
      with_files(R"({"d\u00e9j\u00e0/\ud83d\ude00.txt":)" + good_entry + "}"),
      with_files(R"({"\ud800":)" + good_entry + "}"),
      with_files(R"({"\u12":)" + good_entry + "}"),
      with_files("{\"\xff\xfe\":" + good_entry + "}"),
      with_files("{\"a\tb\":" + good_entry + "}"),
      "{\"device\":\"pc\",\"group_name\":\"\xe5\xae\xb6\"}",
  };
  // Nesting at the limit and one past it, inside a member nobody reads and inside a file map.
  for (int depth : {126, 127, 128}) {
    out.push_back(R"({"device":"pc","x":)" + std::string(static_cast<std::size_t>(depth), '[') +
                  std::string(static_cast<std::size_t>(depth), ']') + "}");
    out.push_back(with_files(R"({"a":{"deep":)" + std::string(static_cast<std::size_t>(depth), '[') +
                             std::string(static_cast<std::size_t>(depth), ']') + "}}"));
  }
  // Cut off at every byte.
  const std::string full = full_state_text();
  for (std::size_t size = 0; size < full.size(); ++size) out.push_back(full.substr(0, size));
  // A large state, and the same with a fault in its last entry.
  std::string large = R"({"device":"pc","files":{)";
  for (int i = 0; i < 5000; ++i) large += (i ? ",\"f" : "\"f") + std::to_string(100000 + i) + "\":" + good_entry;
  out.push_back(large + "}}");
  out.push_back(large + R"(,"f2":{"hash":null}}})");
  return out;
}

TEST(StateFileReading, EveryTextReadsAsTheWholeTreeReadsIt) {
  for (const std::string& text : texts()) {
    auto streamed = sync_state_from_text(text);
    auto whole = sync_state_from_whole_text(text);
    ASSERT_EQ(streamed.has_value(), whole.has_value()) << text << "\n" << (streamed ? whole.error() : streamed.error());
    if (streamed)
      EXPECT_EQ(*streamed, *whole) << text;
    else
      EXPECT_EQ(streamed.error(), whole.error()) << text;
  }
}

}  // namespace
}  // namespace drel::sync_service
