/*
 * Tests the JSON readers, the typed accessors and the compact writer. The refusal tests check an
 * error's message, kind or place, not just that the parse failed. One test gives the same texts to
 * several readers, whole and in pieces, and expects the same error from all of them. The number,
 * field and dump tests then work on small values, parsed or built by hand.
 */
#include "drel-utils/json.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/json_document.h"
#include "drel-utils/json_members.h"
#include "drel-utils/json_stream.h"
#include "drel-utils/json_tree_builder.h"
#include "drel-utils/json_unique_keys.h"

namespace drel::utils::json {
namespace {

TEST(ParseStrict, AcceptsOneValueWithTrailingWhitespace) {
  auto v = parse_strict("{\"a\":[1,2,{\"b\":null}]} \n\t\r");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"][2]["b"], nullptr);
}

using Kind = ParseError::Kind;

struct Refusal {
  const char* name;
  std::string input;
  const char* message;
  Kind kind;
};

class ParseStrictRefuses : public testing::TestWithParam<Refusal> {};

// `message` is compared without a place, which text() adds after it. Several inputs hold the word
// secret as a value, a bad literal or a later key, so the last check catches input copied into the
// error.
TEST_P(ParseStrictRefuses, WithoutQuotingInput) {
  auto v = parse_strict(GetParam().input);
  ASSERT_FALSE(v) << GetParam().name;
  EXPECT_EQ(v.error().message, GetParam().message);
  EXPECT_EQ(v.error().kind, GetParam().kind);
  EXPECT_EQ(v.error().text().find("secret"), std::string::npos) << v.error().text();
}

// A repeated key or too much depth is well-formed JSON that is refused, hence a kind apart from
// Syntax. The last case nests 129 arrays, one more than DepthOf128IsAccepted allows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStrictRefuses,
    testing::Values(Refusal{"bom", "\xEF\xBB\xBF{}", "byte-order mark before the value", Kind::Refused},
                    Refusal{"duplicate", "{\"type\":\"secret\",\"type\":2}", "duplicate field `type`", Kind::Refused},
                    Refusal{"second value", "{} {\"secret\":1}", "syntax error", Kind::Syntax},
                    Refusal{"empty", "", "syntax error", Kind::Syntax},
                    Refusal{"bad literal", "[secret]", "syntax error", Kind::Syntax},
                    Refusal{"deep", std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded",
                            Kind::Refused}),
    [](const auto& info) {
      // GoogleTest takes letters, digits and underscores in these names, so "second value" becomes
      // "second_value".
      std::string n = info.param.name;
      for (char& c : n)
        if (c == ' ') c = '_';
      return n;
    });

// The generic parser stops at a NUL byte as at the text's end. Every reader of the layer takes
// the byte and whatever follows it for trailing text, and places the error on it alike.
TEST(JsonReaders, RefuseANulByteAfterTheValueAsTrailingText) {
  struct Case {
    std::string text;
    std::string error;
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it in the string. The column counts the bytes
  // before the NUL on its own line: 2 after "{}", and 0 when a newline comes just before it.
  const std::vector<Case> cases = {
      {"{}\0junk"s, "syntax error at line 1 column 2"},
      {"{\"a\":1}\0"s, "syntax error at line 1 column 7"},
      {"[1,\"x\"] \n\0{\"a\":2}"s, "syntax error at line 2 column 0"},
      {"\"s\"\0\"t\""s, "syntax error at line 1 column 3"},
      {"7\0"s, "syntax error at line 1 column 1"},
      {"{\"a\":1\0}"s, "syntax error at line 1 column 6"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::expected<void, ParseError>>> results;
    auto outcome = [](const auto& parsed) -> std::expected<void, ParseError> {
      if (!parsed) return std::unexpected(parsed.error());
      return {};
    };
    results.emplace_back("parse_strict", outcome(parse_strict(c.text)));
    results.emplace_back("Document::parse", outcome(Document::parse(c.text)));
    results.emplace_back("read_raw_members", outcome(read_raw_members(c.text)));
    results.emplace_back("read_raw_members kept", outcome(read_raw_members(c.text, RawRepeats::Kept)));
    // Pieces of one byte put a boundary between every two bytes, so line and column have to be
    // carried across pieces; the other size gives the text at once.
    for (std::size_t size : {std::size_t{1}, c.text.size()}) {
      TreeBuilder builder(true, nullptr);
      results.emplace_back("parse_pieces of " + std::to_string(size),
                           parse_pieces(
                               [&, at = std::size_t{0}]() mutable {
                                 // `at` lives in the lambda from call to call. Once it reaches the
                                 // text's size, substr gives the empty piece that ends the text.
                                 const std::string_view piece =
                                     std::string_view(c.text).substr(at, std::min(size, c.text.size() - at));
                                 at += piece.size();
                                 return piece;
                               },
                               builder));
    }
    TreeBuilder builder(true, nullptr);
    results.emplace_back("parse_pieces_refusing_repeats", parse_pieces_refusing_repeats(one_piece(c.text), builder));
    for (const auto& [reader, result] : results) {
      ASSERT_FALSE(result.has_value()) << reader << " took " << testing::PrintToString(c.text);
      EXPECT_EQ(result.error().text(), c.error) << reader << " on " << testing::PrintToString(c.text);
      EXPECT_EQ(result.error().kind, Kind::Syntax) << reader;
    }
  }
}

TEST(ParseStrict, DepthOf128IsAccepted) { EXPECT_TRUE(parse_strict(std::string(128, '[') + std::string(128, ']'))); }

TEST(ParseStrict, DuplicatesKeepLastWhenAllowed) {
  auto v = parse_strict("{\"a\":1,\"a\":2}", {.reject_duplicate_keys = false});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  EXPECT_EQ(v->size(), 1u);
}

// Refusals the builder raises itself are placed where the parser stood, not at the start.
TEST(ParseStrict, PlacesBuilderRefusalsWhereTheyHappen) {
  auto repeated = parse_strict("{\"type\":\"secret\",\n\"type\":2}");
  ASSERT_FALSE(repeated);
  // Column 6 is the closing quotation mark of the second `type`, where the key has just been read
  // whole.
  EXPECT_EQ(repeated.error().text(), "duplicate field `type` at line 2 column 6");
  auto deep = parse_strict(" " + std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  // One space and 129 brackets make column 130, the bracket that goes one level too deep.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 130");
}

TEST(ParseStrict, ReportsLineAndColumn) {
  auto v = parse_strict("{\n  \"a\": tru }");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_GT(v.error().column, 0u);
}

// No kind is converted to another: 7.0 is refused as u64 although it is whole. The large numbers
// each stand one past a limit: 2^63 for i64, 2^32 for u32, 2^64 for u64.
TEST(NumberKinds, AreExact) {
  EXPECT_EQ(as_u64(*parse_strict("7")).value(), 7u);
  EXPECT_FALSE(as_u64(*parse_strict("-1")));
  EXPECT_FALSE(as_u64(*parse_strict("7.0")));
  EXPECT_EQ(as_u64(*parse_strict("7.0")).error(), "invalid type: floating point, expected u64");
  EXPECT_EQ(as_i64(*parse_strict("-1")).value(), -1);
  EXPECT_FALSE(as_i64(*parse_strict("9223372036854775808")));
  EXPECT_FALSE(as_u32(*parse_strict("4294967296")));
  EXPECT_FALSE(as_u64(*parse_strict("18446744073709551616")));
}

// An optional field reads as nullopt both when it is absent and when it is null, but a present
// value of the wrong type is an error.
TEST(Fields, RequiredOptionalDefaulted) {
  auto v = *parse_strict(R"({"a":"x","n":null})");
  EXPECT_EQ(required_field(v, "a", as_string).value(), "x");
  EXPECT_EQ(required_field(v, "b", as_string).error(), "missing field `b`");
  EXPECT_EQ(optional_field(v, "n", as_string).value(), std::nullopt);
  EXPECT_EQ(optional_field(v, "z", as_u64).value(), std::nullopt);
  EXPECT_FALSE(optional_field(v, "a", as_u64));
  EXPECT_EQ(defaulted_field(v, "z", as_u64, 15u).value(), 15u);
}

// OrderedValue writes members in the order they were added, so z stays before a, while Value sorts
// them by key.
TEST(Dump, CompactWithEscapesAndUtf8) {
  OrderedValue v;
  v["z"] = "同步\n\x01\"";
  v["a"] = 1;
  EXPECT_EQ(dump_compact(v), "{\"z\":\"同步\\n\\u0001\\\"\",\"a\":1}");
  Value sorted = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(dump_compact(sorted), "{\"a\":2,\"z\":1}");
}

}  // namespace
}  // namespace drel::utils::json
