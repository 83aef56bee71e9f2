/*
 * Checks how TOML settings are merged key by key: which side's value stands, what is reported as a
 * conflict, and which inputs give no result. The cases go in through merge_three_way under a
 * ".toml" name, so its whole-file fallback is in play as well as the key merge. Results that are
 * written afresh are compared as parsed trees, because the writer chooses its own layout. Where
 * the merged tree equals one side, the tests can expect that side's exact text. Cases that expect
 * no result use a base that equals neither side, or no base, since otherwise the fallback would
 * answer.
 */
#include "drel-sync/merge/toml_merge.h"

#include <optional>

#include <gtest/gtest.h>

#include "drel-sync/merge/three_way.h"
#include "drel-utils/toml_precheck.h"

namespace drel::sync {
namespace {

std::optional<MergeResult> merge(std::optional<std::string_view> base, std::string_view ours, std::string_view theirs) {
  std::optional<utils::ByteView> b;
  if (base) b = utils::as_bytes(*base);
  return merge_three_way("config.toml", b, utils::as_bytes(ours), utils::as_bytes(theirs));
}

// Bypasses the pre-check and throws on bad syntax, so a malformed expectation fails the test.
// Comparing tables ignores key order, spacing and comments.
toml::table parse(std::string_view text) { return toml::parse(text); }

TEST(TomlMerge, DifferentKeysOnBothSidesGiveAFreshDocument) {
  // An empty base is still a base: it parses to an empty table, so both keys count as additions.
  // The merged tree equals neither side and is written from the tree, which is why the comment in
  // ours does not survive.
  auto result = merge("", "# mine\na = 1\n", "b = 2\n");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->conflicts.empty());
  EXPECT_EQ(parse(result->text), parse("a = 1\nb = 2\n"));
  EXPECT_EQ(result->text.find("# mine"), std::string::npos);
}

TEST(TomlMerge, OnlyTheirsChangedGivesTheirsTextUnchanged) {
  // The odd spacing and the comment show that theirs is returned byte for byte. Ours differs from
  // the base by a comment, so the whole-file fallback would not apply and the key merge has to
  // find the trees equal.
  std::string_view theirs = "# their comment\n[ui]\nsize   = 14\n";
  auto result = merge("[ui]\nsize = 12\n", "[ui]\nsize = 12 # ours\n", theirs);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, theirs);
  // All three trees are equal here. Ours is compared with the merged tree before theirs, so the
  // text with ours' comment is the one returned.
  auto same = merge("a = 1", "a = 1 # kept", "a = 1");
  EXPECT_EQ(same->text, "a = 1 # kept");
}

TEST(TomlMerge, BothChangedTheSameKeyKeepsOursAndReportsTheConflict) {
  // Both sides changed the table, so the merge descends into it and joins the path to "ui.x".
  // Conflict values are written as TOML, hence the quotes inside the expected strings.
  auto result = merge("[ui]\nx = \"base\"\n", "[ui]\nx = \"ours\"\n", "[ui]\nx = \"theirs\"\n");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "[ui]\nx = \"ours\"\n");
  ASSERT_EQ(result->conflicts.size(), 1u);
  EXPECT_EQ(result->conflicts[0], (MergeConflict{"ui.x", "\"ours\"", "\"theirs\""}));
}

// A key both sides changed keeps the value that is not the one a version the other side
// descends from held (`older`), with nothing to report, also inside tables both changed;
// otherwise ours stays and the conflict is reported.
TEST(TomlMerge, KeysBothChangedFollowTheValueKnownToBeOlder) {
  // With one_key_each_way, older holds ours' x, so theirs' x stands, and theirs' y, so ours' y
  // stands. In a_third_value, x matches neither side and y is absent, so both are conflicts. An
  // older "ui" that is no table gives nothing to compare inside [ui], and an unreadable older text
  // is ignored rather than failing the merge.
  struct Case {
    const char* name;
    std::string older;
    std::string expected;
    std::size_t conflicts;
  } cases[] = {
      {"ours_is_older", "[ui]\nx = \"ours\"\ny = \"ours\"\n", "[ui]\nx = \"theirs\"\ny = \"theirs\"\n", 0},
      {"theirs_is_older", "[ui]\nx = \"theirs\"\ny = \"theirs\"\n", "[ui]\nx = \"ours\"\ny = \"ours\"\n", 0},
      {"one_key_each_way", "[ui]\nx = \"ours\"\ny = \"theirs\"\n", "[ui]\nx = \"theirs\"\ny = \"ours\"\n", 0},
      {"a_third_value", "[ui]\nx = \"other\"\n", "[ui]\nx = \"ours\"\ny = \"ours\"\n", 2},
      {"not_a_table_there", "ui = 1\n", "[ui]\nx = \"ours\"\ny = \"ours\"\n", 2},
      {"unreadable", "[ui\n", "[ui]\nx = \"ours\"\ny = \"ours\"\n", 2},
  };
  for (const Case& c : cases) {
    std::string_view base = "[ui]\nx = \"base\"\ny = \"base\"\n";
    std::string_view ours = "[ui]\nx = \"ours\"\ny = \"ours\"\n";
    std::string_view theirs = "[ui]\nx = \"theirs\"\ny = \"theirs\"\n";
    auto result = merge_three_way("config.toml", utils::as_bytes(base), utils::as_bytes(ours), utils::as_bytes(theirs),
                                  BothChanged::HigherWeight, utils::as_bytes(c.older));
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(parse(result->text), parse(c.expected)) << c.name;
    EXPECT_EQ(result->conflicts.size(), c.conflicts) << c.name;
    EXPECT_EQ(result->both_changed, c.conflicts) << c.name;
  }
}

// A key one side removed and the other changed since the base: the change stays, unless the
// removing side is known to have held the changed value.
TEST(TomlMerge, AKeyRemovedAgainstAChangeGoesWhenTheRemovalKnewIt) {
  // Theirs removed x while ours changed it from "base" to "ours". When older also holds "ours",
  // the removal wins and nothing is counted; with "other" or no older version, the change stays
  // and is counted once.
  struct Case {
    const char* name;
    std::optional<std::string> older;
    std::string expected;
    std::size_t undecided;
  } cases[] = {
      {"removal_knew_the_change", "[ui]\nx = \"ours\"\n", "[ui]\ny = \"base\"\n", 0},
      {"removal_knew_another_value", "[ui]\nx = \"other\"\n", "[ui]\nx = \"ours\"\ny = \"base\"\n", 1},
      {"nothing_known", std::nullopt, "[ui]\nx = \"ours\"\ny = \"base\"\n", 1},
  };
  for (const Case& c : cases) {
    std::string_view base = "[ui]\nx = \"base\"\ny = \"base\"\n";
    std::string_view ours = "[ui]\nx = \"ours\"\ny = \"base\"\n";
    std::string_view theirs = "[ui]\ny = \"base\"\n";
    std::optional<utils::ByteView> older;
    if (c.older) older = utils::as_bytes(*c.older);
    auto result = merge_three_way("config.toml", utils::as_bytes(base), utils::as_bytes(ours), utils::as_bytes(theirs),
                                  BothChanged::HigherWeight, older);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(parse(result->text), parse(c.expected)) << c.name;
    // A change kept against a removal raises both_changed without a conflict entry, so the two
    // counts differ here, unlike for two changed values.
    EXPECT_TRUE(result->conflicts.empty()) << c.name;
    EXPECT_EQ(result->both_changed, c.undecided) << c.name;
  }
}

TEST(TomlMerge, NestedTablesMergeRecursively) {
  // The [ui] tables differ on all three sides, so they are merged by key: font changed in ours
  // alone, size in theirs alone.
  auto result =
      merge("[ui]\nfont = \"a\"\nsize = 1\n", "[ui]\nfont = \"b\"\nsize = 1\n", "[ui]\nfont = \"a\"\nsize = 2\n");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->conflicts.empty());
  EXPECT_EQ(parse(result->text), parse("[ui]\nfont = \"b\"\nsize = 2\n"));
}

TEST(TomlMerge, TableAgainstScalarAndArraysAreConflicts) {
  // The merge descends when both values are tables. A table against a number is settled as one
  // value, and the table is shown in its inline form.
  auto table = merge("x = 1", "[x]\na = 1\n", "x = 2");
  ASSERT_TRUE(table);
  ASSERT_EQ(table->conflicts.size(), 1u);
  EXPECT_EQ(table->conflicts[0].item, "x");
  EXPECT_EQ(table->conflicts[0].ours, "{ a = 1 }");
  EXPECT_EQ(table->conflicts[0].theirs, "2");

  // Arrays are compared whole and never merged by element, so appending 2 on one side and 3 on the
  // other is a conflict.
  auto arrays = merge("v = [1]", "v = [1, 2]", "v = [1, 3]");
  ASSERT_TRUE(arrays);
  ASSERT_EQ(arrays->conflicts.size(), 1u);
  EXPECT_EQ(arrays->conflicts[0], (MergeConflict{"v", "[ 1, 2 ]", "[ 1, 3 ]"}));
  EXPECT_EQ(parse(arrays->text), parse("v = [1, 2]"));
}

TEST(TomlMerge, DeletionsAndMissingBase) {
  struct Case {
    std::optional<std::string_view> base;
    std::string_view ours, theirs, expected;
  };
  // Without a base, keys held by one side are additions. With one, a missing key is a deletion
  // that holds if the other side left the value alone: a = 1 goes, but a = 5 or a = 7 stays. In
  // the last case a goes while the additions c and d both stay.
  for (const Case& c :
       {Case{std::nullopt, "a = 1", "b = 2", "a = 1\nb = 2"}, Case{std::nullopt, "a = 1", "a = 1", "a = 1"},
        Case{"a = 1\nb = 1", "b = 1", "a = 1\nb = 1", "b = 1"},
        Case{"a = 1\nb = 1", "b = 1", "a = 5\nb = 1", "a = 5\nb = 1"},
        Case{"a = 1\nb = 1", "a = 7\nb = 1", "b = 1", "a = 7\nb = 1"},
        Case{"a = 1", "a = 1\nc = 3", "d = 4", "c = 3\nd = 4"}}) {
    auto result = merge(c.base, c.ours, c.theirs);
    ASSERT_TRUE(result) << c.ours;
    EXPECT_TRUE(result->conflicts.empty()) << c.ours;
    EXPECT_EQ(parse(result->text), parse(c.expected)) << c.ours << " | " << c.theirs;
  }
}

TEST(TomlMerge, SyntaxErrorsOnAnySideGiveNoResult) {
  EXPECT_FALSE(merge(std::nullopt, "a = ", "a = 1"));
  EXPECT_FALSE(merge(std::nullopt, "a = 1", "[x"));
  // Both sides parse here; an unreadable base alone is enough to give no result.
  EXPECT_FALSE(merge("a = = 1", "a = 1", "a = 2"));
}

TEST(TomlMerge, ConflictsInKeyOrderDepthFirst) {
  // Keys are visited in sorted order, not file order, so the table a is finished before b although
  // b is written first.
  auto result = merge("b = 0\n[a]\nx = 0\ny = 0\n", "b = 1\n[a]\nx = 1\ny = 1\n", "b = 2\n[a]\nx = 2\ny = 2\n");
  ASSERT_TRUE(result);
  std::vector<std::string> items;
  for (const auto& c : result->conflicts) items.push_back(c.item);
  EXPECT_EQ(items, (std::vector<std::string>{"a.x", "a.y", "b"}));
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A file whose one table sits `levels` deep, holding `body`.
std::string nested(std::size_t levels, std::string_view body) {
  // For levels = 3 this gives the header "[k.k.k]". It needs levels of at least 1, because levels
  // - 1 would wrap around at 0.
  return "[k" + repeat(".k", levels - 1) + "]\n" + std::string(body);
}

TEST(TomlMerge, DeeplyNestedFilesAreNotMergedInsteadOfCrashing) {
  // 20,000 levels used to overflow the stack; the pre-check refuses them before parsing.
  for (std::size_t levels : {std::size_t{200}, std::size_t{20'000}, std::size_t{50'000}}) {
    std::string base = nested(levels, "x = 0\n");
    EXPECT_FALSE(merge(base, nested(levels, "x = 1\n"), nested(levels, "x = 2\n"))) << levels;
    EXPECT_FALSE(merge(std::nullopt, "a = 1\n", nested(levels, "x = 2\n"))) << levels;
  }
}

TEST(TomlMerge, NestingUpToTheLimitStillMerges) {
  const std::size_t levels = utils::kTomlMaxDepth - 1;
  // The innermost table covers each outcome: a comes from ours, b from theirs, and c is a conflict
  // that keeps ours and reports the full dotted path.
  auto result = merge(nested(levels, "a = 0\nb = 0\nc = 0\n"), nested(levels, "a = 1\nb = 0\nc = 1\n"),
                      nested(levels, "a = 0\nb = 2\nc = 2\n"));
  ASSERT_TRUE(result);
  EXPECT_EQ(parse(result->text), parse(nested(levels, "a = 1\nb = 2\nc = 1\n")));
  ASSERT_EQ(result->conflicts.size(), 1u);
  EXPECT_EQ(result->conflicts[0], (MergeConflict{"k" + repeat(".k", levels - 1) + ".c", "1", "2"}));
}

TEST(TomlMerge, NonAsciiOutsideStringsIsNotMergedAndInsideStringsIs) {
  EXPECT_FALSE(merge("a = 1\n", "a = 1\n。b = 2\n", "a = 2\n"));
  EXPECT_FALSE(merge("a = 1\n", "a = 3\n", "é = 2\n"));
  // Still the base on this side: the other side is the result, taken whole without reading it.
  auto unchanged_here = merge("a = 1\n", "a = 1\n", "é = 2\n");
  ASSERT_TRUE(unchanged_here);
  EXPECT_EQ(unchanged_here->text, "é = 2\n");
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xBF"
  // directly before "1" would be read as one longer escape.
  EXPECT_FALSE(merge(std::nullopt, "2",
                     "v \xEF\xBA\xBF"
                     "1]"));                               // U+FEBF, found by fuzzing
  EXPECT_FALSE(merge(std::nullopt, "a = 1", "a = 1'é'"));  // a quote inside a bare value starts no string
  // Found by fuzzing: an escaped U+FD3F in a multi-line string used as a key.
  EXPECT_FALSE(merge("G", "\n\n\n\n\n\"\"\"\n.\"07\\\\\\\\\\\\\\\xEF\xB4\xBF", ""));
  EXPECT_FALSE(merge("G", "\n\n\n\n\n\"\"\"\n>\"07\\\\\\\\\\\n\n\\\n\xEF\xBB\xBF\xEF\xB4\xBF", ""));
  // Non-ASCII text is accepted in strings and comments. Ours added b and theirs changed a, so the
  // result takes both.
  auto result = merge("a = \"一\"\n", "a = \"一\" # 注释。\nb = \"二\"\n", "a = \"三\"\n");
  ASSERT_TRUE(result);
  EXPECT_EQ(parse(result->text), parse("a = \"三\"\nb = \"二\"\n"));
}

TEST(TomlMerge, FilesWithAByteOrderMarkStillMerge) {
  auto result = merge(
      "\xEF\xBB\xBF"
      "a = 1\n",
      "\xEF\xBB\xBF"
      "a = 1\nb = 2\n",
      "\xEF\xBB\xBF"
      "a = 3\n");
  ASSERT_TRUE(result);
  EXPECT_EQ(parse(result->text), parse("a = 3\nb = 2\n"));
}

TEST(TomlMerge, AConflictReportLargerThanItsLimitGivesNoResult) {
  // Long table names repeated in front of every conflicting key would make the report grow
  // with the square of the file; such a merge is given up for a conflict copy.
  std::string long_name = "[" + repeat("n", 100'000) + "]\n";
  // Each conflict path takes 100,000 bytes for the table name plus a dot and the key, about
  // 100,003. Ten fit into the limit of 1,048,576 bytes and the eleventh passes it, so 20 keys are
  // enough to make the merge give up.
  auto file = [&](int value) {
    std::string text = long_name;
    for (int i = 0; i < 20; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(value) + "\n";
    return text;
  };
  EXPECT_FALSE(merge(file(0), file(1), file(2)));
  auto fewer = merge(long_name + "k = 0\n", long_name + "k = 1\n", long_name + "k = 2\n");
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->conflicts.size(), 1u);
}

TEST(TomlMerge, EqualValuesOfEveryKindCountAsUnchanged) {
  // Theirs equals the base in every kind of value: ours wins without conflicts, text unchanged.
  std::string_view base =
      "s = \"x\"\ni = 1\nf = 0.0\nb = true\nd = 2024-01-02\nt = 03:04:05\n"
      "dt = 2024-01-02T03:04:05+08:00\na = [1, [2]]\n[tab]\nk = { v = 1 }\n";
  std::string theirs = std::string(base);
  // Makes theirs differ from the base in bytes but not in value, since -0.0 equals 0.0. The
  // fallback therefore cannot match the two, and the fingerprints must treat both zeros alike.
  theirs.replace(theirs.find("0.0"), 3, "-0.0");
  // The added line falls under [tab], the last table, so the new key is tab.new. Theirs' [tab]
  // still equals the base, so ours' table is taken whole.
  std::string ours = std::string(base) + "new = 1\n";
  auto result = merge(base, ours, theirs);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->conflicts.empty());
  EXPECT_EQ(result->text, ours);
}

}  // namespace
}  // namespace drel::sync
