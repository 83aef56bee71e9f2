#include "drel-sync/manifest.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

Entry plain_entry() {
  Entry e;
  e.hash = std::string(64, 'a');
  e.lamport = 7;
  e.device = "pc-1";
  return e;
}

TEST(ManifestJson, EntryWithDefaultsHasExactlyFiveMembers) {
  Entry e = plain_entry();
  EXPECT_EQ(utils::json::dump_compact(entry_to_json(e)),
            R"({"hash":")" + e.hash + R"(","base":null,"deleted":false,"lamport":7,"device":"pc-1"})");
  e.exec = true;
  EXPECT_EQ(entry_to_json(e).size(), 6u);
  EXPECT_TRUE(utils::json::dump_compact(entry_to_json(e)).ends_with(R"("device":"pc-1","exec":true})"));
  e.exec = false;
  e.base = "b";
  e.absorbed = {"x", "y"};
  e.deleted = true;
  EXPECT_TRUE(utils::json::dump_compact(entry_to_json(e))
                  .ends_with(R"("base":"b","deleted":true,"lamport":7,"device":"pc-1","absorbed":["x","y"]})"));
}

TEST(ManifestJson, ManifestMembersInOrderAndEmptyFilesMap) {
  Manifest m{"pc-1", 3, 18446744073709551615ull, {}, "", ""};
  EXPECT_EQ(manifest_to_text(m),
            R"({"device":"pc-1","gen_":3,"lamport":18446744073709551615,"files":{},"nonce":"","prev":""})");
  auto back = manifest_from_text(manifest_to_text(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(ManifestJson, FilesAreInByteOrder) {
  FileMap files;
  for (const char* key : {"data/x", "a/b", "Data/x", "a.b", "\xE4\xB8\xAD/z", "a-b"}) files[key] = plain_entry();
  std::string text = files_to_text(files);
  std::vector<std::size_t> at;
  for (const char* key : {"\"Data/x\"", "\"a-b\"", "\"a.b\"", "\"a/b\"", "\"data/x\"", "\"\xE4\xB8\xAD/z\""})
    at.push_back(text.find(key));
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos);
    EXPECT_LT(at[i], at[i + 1]) << i;
  }
}

TEST(ManifestJson, StringEscapes) {
  FileMap files;
  Entry e = plain_entry();
  e.device = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "\xE4\xB8\xAD";
  files["k"] = e;
  std::string text = files_to_text(files);
  EXPECT_NE(text.find(R"("device":"q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7f" "\xE4\xB8\xAD\""), std::string::npos) << text;
  auto back = files_from_json(*utils::json::parse_strict(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("k"), e);
}

TEST(ManifestJson, ReadsOptionalMembersAsDefaults) {
  auto m = manifest_from_text(
      R"({"unknown":[1],"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":true,"lamport":3,"device":"d","x":1}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->nonce, "");
  EXPECT_EQ(m->prev, "");
  const Entry& e = m->files.at("k");
  EXPECT_FALSE(e.base.has_value());
  EXPECT_TRUE(e.absorbed.empty());
  EXPECT_FALSE(e.exec);
  EXPECT_TRUE(e.deleted);
}

TEST(ManifestJson, StrictReadingRefuses) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  const Case cases[] = {
      {R"({"device":"d","gen_":1,"lamport":2})", "missing field `files`"},
      {R"({"device":"d","gen_":1,"gen_":1,"lamport":2,"files":{}})", "duplicate field `gen_`"},
      {R"({"device":"d","gen_":-1,"lamport":2,"files":{}})", "invalid type: integer, expected u64"},
      {R"({"device":"d","gen_":1.0,"lamport":2,"files":{}})", "invalid type: floating point, expected u64"},
      {R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":false,"lamport":1}}})",
       "missing field `device`"},
      {R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":0,"lamport":1,"device":"d"}}})",
       "invalid type: integer, expected a boolean"},
      {R"({"device":"d","gen_":1,"lamport":2,"files":{"k":{"hash":"","deleted":false,"lamport":1,"device":"d","exec":null}}})",
       "invalid type: null, expected a boolean"},
      {R"([])", "invalid type: sequence, expected struct Manifest"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
  };
  for (const auto& c : cases) {
    auto m = manifest_from_text(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().starts_with(c.error_start)) << c.text << " -> " << m.error();
  }
}

}  // namespace
}  // namespace drel::sync
