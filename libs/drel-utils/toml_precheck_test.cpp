#include "drel-utils/toml_precheck.h"

#include <gtest/gtest.h>

namespace drel::utils {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A table header "[k.k.k...]" of `levels` parts.
std::string deep_header(std::size_t levels) { return "[k" + repeat(".k", levels - 1) + "]\nx = 1\n"; }

TEST(TomlPrecheck, KeepsValidTextsWithNonAsciiInStringsAndComments) {
  const char* valid[] = {
      "",
      "# 注释：句号。\nname = \"中文。é\"\n",
      "[ui]\nfont = '宋体'\nsize = 1.5\nwhen = 2024-01-02T03:04:05.123+08:00\n",
      "a = \"\"\"\n多行\"\"\"\"\"\nb = '''x''y'''''\nc = \"\\\"é\"\n",
      "\"键。\" = 1\n'é.f' = 2\nx.\"é\" = 3\n",
      "v = [ 1.0, 2.5, 3.25, # 注释\n  \"é\" ]\nt = { a.b = 1, c = [ {}, { d = \"é\" } ] }\n",
      "[[items]]\nname = \"一\"\n[[items]]\nname = \"二\"\n",
      "\xEF\xBB\xBF# 记事本存的文件\na = 1\n",
      "a = [\n  \"é\", # 注释\n  'é',\n]\nt = { \"é\" = 1, b.\"é\" = '二' }\n[\"é\".'二']\nx.\"é\" = 1\n",
  };
  for (const char* text : valid) EXPECT_TRUE(precheck_toml(text)) << text;
}

TEST(TomlPrecheck, RefusesNonAsciiOutsideStringsWithItsPlace) {
  struct Case {
    std::string_view text;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"a = 1\n。b = 2\n", 2, 1},     // full-width full stop at the start of a line
      {"é = 1\n", 1, 1},              // bare key
      {"a = \"x\"é\n", 1, 8},         // right after a string
      {"a = \"中文\"é\n", 1, 9},      // columns count characters
      {"a = 1\xE3\x80\x80\n", 1, 6},  // full-width space after a value
      {"[t\xC3\xA9]\n", 1, 3},        // table header
      {"a = [1,\n é]\n", 2, 2},       // inside an array
      {"s = \"open\né = 1\n", 2, 1},  // a one-line string ends at its line end
      // A quote inside a bare value or key starts no string: the reader runs on through it.
      {"a = 1'é'\n", 1, 7},
      {"a = 1.\"é\"\n", 1, 8},
      {"a = tru\"é\"\n", 1, 9},
      {"a = [1\"é\"]\n", 1, 8},
      {"a\"é\" = 1\n", 1, 3},
      {"[a]\"é\"\n", 1, 5},
      {"a = [1.N=\"é\"]\n", 1, 11},
      {"exe =\"\"\npcoj = [45404.N=\"8\xCE\x9D", 2, 19},      // found by fuzzing
      {"ee=0x0333320x[\"\\\xEF\xB9\xBF\n", 1, 17},            // found by fuzzing
      {"s = 4-0Ts={'fb\xEF\xB9\xBF'' 'TTUTTT 2 }\n", 1, 15},  // found by fuzzing
  };
  for (const Case& c : cases) {
    auto result = precheck_toml(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().refusal, TomlRefusal::NonAsciiOutsideText) << c.text;
    EXPECT_EQ(result.error().line, c.line) << c.text;
    EXPECT_EQ(result.error().column, c.column) << c.text;
    EXPECT_EQ(result.error().cause(), kTomlNonAscii);
  }
}

TEST(TomlPrecheck, RefusesCharactersTheReaderMisreadsAfterABackslashInMultiLineStrings) {
  struct Case {
    std::string_view text;
    std::size_t line, column;
  };
  const Case refused[] = {
      {"s = \"\"\"a\\é\"\"\"\n", 1, 10},  // never a valid escape
      {"s = \"\"\"a\\中\"\"\"\n", 1, 10},
      {"s = \"\"\"\\\n  été\"\"\"\n", 2, 3},  // valid, but the reader misreads "é"
      {"s = \"\"\"\\  \r\n\n\t。\"\"\"\n", 3, 2},
      {"s = \"\"\"\\\n\xEF\xB1\xBF\"\"\"\n", 2, 1},              // U+FC7F
      {"s = \"\"\"\\\n\xEF\xBB\xBF\xEF\xB4\xBF\"\"\"\n", 2, 2},  // U+FEFF is skipped as white space
      // Found by fuzzing: five quotes open a multi-line string that line-ending backslashes
      // continue onto a byte-order mark (read as white space) and later onto U+FC7F.
      {"\"\"\"\"\",\nw\\\n\xEF\xBB\xBF\nw\\\n\",\nw\\\n\xEF\xB1\xBF\nw\\\n\n", 7, 1},
  };
  for (const Case& c : refused) {
    auto result = precheck_toml(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().refusal, TomlRefusal::CharacterAfterBackslash) << c.text;
    EXPECT_EQ(result.error().line, c.line) << c.text;
    EXPECT_EQ(result.error().column, c.column) << c.text;
    EXPECT_EQ(result.error().cause(), kTomlAfterBackslash);
  }
  const char* kept[] = {
      "s = \"\"\"\\\n  中文\"\"\"\n",  // the reader classifies these soundly
      "s = \"\"\"\\\n  \"\"\"\n",
      "s = \"\"\"\\\n\xEF\xBB\xBF\"\"\"\n",  // U+FEFF counts as white space there
      "s = \"\"\"a\\\"é\\\\é\\u00e9\"\"\"\n",
      "s = \"a\\\"é\"\nt = '''\\\n é'''\nu = '\\é'\n",
  };
  for (const char* text : kept) EXPECT_TRUE(precheck_toml(text)) << text;
}

TEST(TomlPrecheck, RefusesNestingPastTheLimitInEveryForm) {
  const std::size_t n = kTomlMaxDepth;
  struct Case {
    std::string at_limit, past_limit;
  };
  const Case cases[] = {
      {deep_header(n - 1), deep_header(n)},  // the key below the header adds one level
      {"k" + repeat(".k", n - 1) + " = 1\n", "k" + repeat(".k", n) + " = 1\n"},
      {"a = " + repeat("[", n - 1) + repeat("]", n - 1) + "\n", "a = " + repeat("[", n) + repeat("]", n) + "\n"},
      {"a = " + repeat("{b = ", n - 1) + "1" + repeat("}", n - 1) + "\n",
       "a = " + repeat("{b = ", n) + "1" + repeat("}", n) + "\n"},
      {"[[k" + repeat(".k", n - 3) + "]]\nx = 1\n", "[[k" + repeat(".k", n - 2) + "]]\nx = 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(precheck_toml(c.at_limit)) << c.at_limit.substr(0, 40);
    auto refused = precheck_toml(c.past_limit);
    ASSERT_FALSE(refused) << c.past_limit.substr(0, 40);
    EXPECT_EQ(refused.error().refusal, TomlRefusal::TooDeep);
  }
  EXPECT_EQ(precheck_toml(deep_header(50'000)).error().cause(), "TOML 嵌套超过 128 层");
}

TEST(TomlPrecheck, DepthCountsFromTheCurrentTableOnly) {
  // Many shallow tables and long flat arrays of dotted numbers are not deep.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "[t" + std::to_string(i) + ".a.b]\nv = [" + repeat("1.5, ", 200) + "1.5]\n";
  EXPECT_TRUE(precheck_toml(text));
  EXPECT_TRUE(precheck_toml("a = [" + repeat("[1], ", 5000) + "]\n"));
}

TEST(TomlPrecheck, RefusesTextsOverTheSizeLimit) {
  std::string text(kTomlMaxBytes, '#');
  EXPECT_TRUE(precheck_toml(text));
  text.push_back('\n');
  auto refused = precheck_toml(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refusal, TomlRefusal::TooLarge);
  EXPECT_EQ(refused.error().cause(), "TOML 文本超过 1048576 字节");
}

}  // namespace
}  // namespace drel::utils
