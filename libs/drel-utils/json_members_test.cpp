/*
 * Holds read_raw_members to the behaviour of parse_strict by running both over the same texts,
 * which must agree on acceptance and, on refusal, on message, line and kind. Accepted objects are
 * checked for the text, kind and order of their members, and raw strings for their decoded bytes.
 * Record values are views into the parsed text, so the tests parse literals or strings that
 * outlive the record.
 */
#include "drel-utils/json_members.h"

#include <gtest/gtest.h>

#include "drel-utils/testing/expected.h"

namespace drel::utils::json {
namespace {

// The string gets its full length first because decode_string fills a fixed span and cannot grow
// it.
std::string decoded(std::string_view raw) {
  std::string out(decoded_size(raw), '\0');
  decode_string(raw, out);
  return out;
}

TEST(RawMembers, KeepsEachValueAsWrittenWithItsKind) {
  auto record = read_raw_members(R"( {"s" : "a\"b", "n":-2.5e3, "i":7, "o":{"k":[true,null]}, "t":false} )");
  ASSERT_HAS_VALUE(record);
  EXPECT_EQ(record->kind, "map");
  struct Want {
    std::string key;
    std::string_view value;
    std::string_view kind;
  };
  // Values are compared as text: -2.5e3 must come back in that spelling, not as -2500, the string
  // keeps its quotes and backslash, and the nested object is a single slice.
  const std::vector<Want> want{{"s", R"("a\"b")", "string"},
                               {"n", "-2.5e3", "floating point"},
                               {"i", "7", "integer"},
                               {"o", R"({"k":[true,null]})", "map"},
                               {"t", "false", "boolean"}};
  // The loop below indexes members by the size of want, so a mismatch has to stop the test here.
  ASSERT_EQ(record->members.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(record->members[i].key, want[i].key);
    EXPECT_EQ(record->members[i].value, want[i].value);
    EXPECT_EQ(record->members[i].kind, want[i].kind);
  }
}

TEST(RawMembers, StringsDecodeAsTheGenericReaderReadsThem) {
  for (std::string_view raw :
       {R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("K\u00e9\ud83d\ude00\u0000x")", "\"中文\"", R"("\u4e2d")"}) {
    auto generic = parse_strict(raw);
    ASSERT_HAS_VALUE(generic);
    EXPECT_EQ(decoded(raw), generic->get<std::string>()) << raw;
    EXPECT_EQ(decoded_size(raw), generic->get<std::string>().size()) << raw;
  }
}

// Whatever the generic strict reader refuses, this one refuses at the same place; what it
// takes, this one takes.
TEST(RawMembers, RefusesWhatTheStrictReaderRefuses) {
  // The 127 arrays inside one object reach depth 128, the deepest allowed; one more array around
  // them makes 129, which is refused.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // The two texts holding a NUL byte are built with explicit lengths, since a plain literal would
  // be cut at the NUL and lose the trailing bytes under test.
  for (const std::string& text : std::vector<std::string>{R"({"a":1})",
                                                          "[1,2]",
                                                          "\"top\"",
                                                          "{\"x\":" + deep + "}",
                                                          "{\"x\":[" + deep + "]}",
                                                          "\xEF\xBB\xBF{}",
                                                          R"({"x":{"a":1,"a":2}})",
                                                          R"({"a":1,"a":2})",
                                                          R"({"dek":"K"} x)",
                                                          "{\n\"dek\":\"a\u0001\"}",
                                                          R"({"dek":"\ud800"})",
                                                          R"({"dek":"\udc00"})",
                                                          R"({"dek":"\x"})",
                                                          "{\"dek\":\"\xC0\xAF\"}",
                                                          "{\"dek\":\"\xF5\x80\x80\x80\"}",
                                                          R"({"dek":01})",
                                                          R"({"dek":[1,]})",
                                                          R"({"dek":"K",})",
                                                          R"({"a":-})",
                                                          R"({"a":1.})",
                                                          R"({"a":1e})",
                                                          R"({"a":tru})",
                                                          "",
                                                          "{",
                                                          R"({"a")",
                                                          R"({"a":"b)",
                                                          std::string("{}\0junk", 7),
                                                          std::string("{\"a\":1}\0", 8),
                                                          R"({"a":2e899})",
                                                          "[0,-1e400]",
                                                          "{\"a\":" + std::string(400, '9') + "}",
                                                          R"({"a":1e-400,"b":1.7976931348623157e308})"}) {
    auto generic = parse_strict(text);
    auto raw = read_raw_members(text);
    // Agreement is asserted before error() is read below, because calling it on a result that
    // holds a value is undefined.
    ASSERT_EQ(raw.has_value(), generic.has_value()) << text;
    if (!raw) {
      EXPECT_EQ(raw.error().message, generic.error().message) << text;
      EXPECT_EQ(raw.error().line, generic.error().line) << text;
      EXPECT_EQ(raw.error().kind, generic.error().kind) << text;
    }
  }
}

// Kept: every occurrence is listed, in any object, as the generic reader takes them (the last
// one wins there).
TEST(RawMembers, RepeatedKeysCanBeKept) {
  const std::string_view text = R"({"a":"1","b":{"x":1,"x":2},"a":"2"})";
  EXPECT_FALSE(read_raw_members(text));
  auto record = read_raw_members(text, RawRepeats::Kept);
  ASSERT_HAS_VALUE(record);
  // Three members are the two top-level a's and b; the repeated x stays inside b's text and adds
  // no entry of its own.
  ASSERT_EQ(record->members.size(), 3u);
  EXPECT_EQ(record->members[0].value, R"("1")");
  EXPECT_EQ(record->members[1].value, R"({"x":1,"x":2})");
  EXPECT_EQ(record->members[2].key, "a");
  EXPECT_EQ(record->members[2].value, R"("2")");
  // Keeping repeats relaxes nothing else: a text cut off before its second value is still refused.
  EXPECT_FALSE(read_raw_members(R"({"a":"1","a":)", RawRepeats::Kept));
}

TEST(RawMembers, ErrorsNeverQuoteTheInput) {
  // One text fails on a repeated key, the other by ending inside a string value.
  for (std::string_view text : {R"({"secret-value":1,"secret-value":2})", R"({"k":"secret-value)"}) {
    auto raw = read_raw_members(text);
    ASSERT_FALSE(raw) << text;
    EXPECT_EQ(raw.error().text().find("secret-value\""), std::string::npos) << raw.error().text();
  }
}

}  // namespace
}  // namespace drel::utils::json
