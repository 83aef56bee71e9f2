/*
 * Runs small dictionaries through the three-way merge and compares the whole merged text, so row
 * order and line ends are checked along with the values. Texts go through merge, which makes byte
 * views of them, and often through dict, which adds the path that selects the dictionary merge.
 * Table-driven tests cover which side a row follows and how many rows stay undecided; others call
 * the helpers for row keys, weights, heads and the weight column directly.
 */
#include "drel-sync/merge/dict_merge.h"

#include <gtest/gtest.h>

#include "drel-sync/merge/three_way.h"

namespace drel::sync {
namespace {

using utils::as_bytes;

// Returns nothing when the merge refuses the path or the bytes. An absent base stays absent
// instead of becoming an empty text.
std::optional<MergeResult> merge(std::string_view path, std::optional<std::string_view> base, std::string_view ours,
                                 std::string_view theirs) {
  std::optional<utils::ByteView> b;
  if (base) b = as_bytes(*base);
  return merge_three_way(path, b, as_bytes(ours), as_bytes(theirs));
}

// A refused merge is recorded as a failure, then value_or supplies an empty result, so the calling
// test goes on without dereferencing an empty optional.
MergeResult dict(std::optional<std::string_view> base, std::string_view ours, std::string_view theirs) {
  auto result = merge("u.dict.yaml", base, ours, theirs);
  EXPECT_TRUE(result);
  return result.value_or(MergeResult{});
}

constexpr std::string_view kHead = "---\nname: u\n...\n";

struct RowCase {
  const char* name;
  // nullopt means no base is known; h("") is a base with a head and no rows, against which each
  // row counts as added.
  std::optional<std::string> base;
  std::string ours;
  std::string theirs;
  std::string expected;
};

class DictRowMerge : public ::testing::TestWithParam<RowCase> {};

TEST_P(DictRowMerge, MergesRowsByTextAndCode) {
  const RowCase& c = GetParam();
  MergeResult result = dict(c.base, c.ours, c.theirs);
  EXPECT_EQ(result.text, c.expected);
  EXPECT_TRUE(result.conflicts.empty());
}

std::string h(std::string body) { return std::string(kHead) + body; }

// From 10, the weights 20 and 30 give 30; at 30 against 30 ours stays, told by its x. White space
// doesn't split a key, so the lines with 5 and 7 are one row and theirs's whole line is taken. In
// weight_column_from_ours_head 2 beats 1, while the 50 and 10 beside them are ignored. Blank lines
// share one key, so the second moves up beside the first. Names become test names, which gtest
// limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DictRowMerge,
    ::testing::Values(
        RowCase{"both_add", h(""), h("x\tx\t1\nA\ta\t1\n"), h("x\tx\t1\nB\tb\t1\n"), h("x\tx\t1\nA\ta\t1\nB\tb\t1\n")},
        RowCase{"ours_reweights", h("w\tw\t10\n"), h("w\tw\t20\n"), h("w\tw\t10\n"), h("w\tw\t20\n")},
        RowCase{"theirs_reweights", h("w\tw\t10\n"), h("w\tw\t10\n"), h("w\tw\t30\n"), h("w\tw\t30\n")},
        RowCase{"both_reweight_higher_wins", h("w\tw\t10\n"), h("w\tw\t20\n"), h("w\tw\t30\n"), h("w\tw\t30\n")},
        RowCase{"equal_weight_ours_wins", h("w\tw\t10\n"), h("w\tw\t30\tx\n"), h("w\tw\t30\ty\n"), h("w\tw\t30\tx\n")},
        RowCase{"theirs_deletes_unchanged", h("a\ta\t1\nw\tw\t10\n"), h("a\ta\t1\nw\tw\t10\n"), h("a\ta\t1\n"),
                h("a\ta\t1\n")},
        RowCase{"theirs_deletes_changed", h("a\ta\t1\nw\tw\t10\n"), h("a\ta\t1\nw\tw\t11\n"), h("a\ta\t1\n"),
                h("a\ta\t1\nw\tw\t11\n")},
        RowCase{"ours_deletes_unchanged", h("a\ta\t1\nw\tw\t10\n"), h("a\ta\t1\n"), h("a\ta\t1\nw\tw\t10\n"),
                h("a\ta\t1\n")},
        RowCase{"both_delete", h("a\ta\t1\nw\tw\t10\n"), h("a\ta\t1\n"), h("a\ta\t1\n"), h("a\ta\t1\n")},
        RowCase{"no_base_keeps_both", std::nullopt, h("a\ta\t1\n"), h("b\tb\t1\n"), h("a\ta\t1\nb\tb\t1\n")},
        RowCase{"white_space_in_key", std::nullopt, "你 好\tni hao \t5\n", "你好\tni hao\t7\n", "你好\tni hao\t7\n"},
        RowCase{"weight_column_from_ours_head", std::nullopt,
                "---\ncolumns: [text, code, weight, x]\n...\nw\tc\t1\t50\n",
                "---\ncolumns: [text, code, weight, x]\n...\nw\tc\t2\t10\n",
                "---\ncolumns: [text, code, weight, x]\n...\nw\tc\t2\t10\n"},
        RowCase{"trailing_line_feed_from_either_side", std::nullopt, "a\ta\t1", "a\ta\t1\n", "a\ta\t1\n"},
        RowCase{"no_trailing_line_feed", std::nullopt, "a\ta\t1", "a\ta\t1", "a\ta\t1"},
        RowCase{"carriage_returns_kept", h("a\ta\t1\r\n"), h("a\ta\t1\r\nb\tb\t1\r\n"), h("a\ta\t1\r\n"),
                h("a\ta\t1\r\nb\tb\t1\r\n")},
        RowCase{"blank_lines_stand_together", std::nullopt, h("a\ta\t1\n\nb\tb\t1\n\n# c\n"),
                h("a\ta\t1\n\nb\tb\t1\n\n# c\n"), h("a\ta\t1\n\n\nb\tb\t1\n# c\n")}),
    [](const auto& info) { return std::string(info.param.name); });

// When ours is known to be no older than theirs, a row both changed keeps ours even at a
// lower weight; rows only one side changed or deleted are merged as ever.
TEST(DictMerge, BothChangedAsOursKeepsOursOnlyWhereBothChanged) {
  // By weight the first case would give 30. Without a base, rows held differently count as changed
  // by both, so the second gives 20 too. In the third only theirs made edits, and both are taken;
  // in the fourth ours's new weight and removal of v stand beside theirs's added u.
  struct Case {
    std::optional<std::string> base;
    std::string ours, theirs, expected;
  } cases[] = {
      {h("w\tw\t10\n"), h("w\tw\t20\n"), h("w\tw\t30\n"), h("w\tw\t20\n")},
      {std::nullopt, h("w\tw\t20\n"), h("w\tw\t30\n"), h("w\tw\t20\n")},
      {h("w\tw\t10\nv\tv\t1\n"), h("w\tw\t10\nv\tv\t1\n"), h("w\tw\t30\n"), h("w\tw\t30\n")},
      {h("w\tw\t10\nv\tv\t1\n"), h("w\tw\t20\n"), h("w\tw\t10\nv\tv\t1\nu\tu\t5\n"), h("w\tw\t20\nu\tu\t5\n")},
  };
  for (const Case& c : cases) {
    std::optional<utils::ByteView> base;
    if (c.base) base = as_bytes(*c.base);
    auto result = merge_three_way("u.dict.yaml", base, as_bytes(c.ours), as_bytes(c.theirs), BothChanged::Ours);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, c.expected) << c.ours << " | " << c.theirs;
  }
}

// A row both sides changed since the base goes to the side whose value is not the one a
// version the other side descends from held (`older`), whatever the weights; without such
// evidence the weight decides, and the row is counted as undecided.
TEST(DictMerge, RowsBothChangedFollowTheValueKnownToBeOlder) {
  // In the w rows the last column tells the origin: a base, o ours, t theirs, x neither. In the
  // first case older holds ours's line with 9, so theirs wins with 1. With x it matches no side,
  // so 9 beats 1 and the row counts as undecided.
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::string ours, theirs;
    std::optional<std::string> older;
    std::string expected;
    // Rows settled for lack of evidence, by weight or by keeping a change over a removal. They
    // leave the conflict list empty.
    std::size_t undecided;
  } cases[] = {
      {"ours_is_older_despite_its_weight", h("w\tw\t1\ta\n"), h("w\tw\t9\to\n"), h("w\tw\t1\tt\n"), h("w\tw\t9\to\n"),
       h("w\tw\t1\tt\n"), 0},
      {"theirs_is_older_despite_its_weight", h("w\tw\t1\ta\n"), h("w\tw\t1\to\n"), h("w\tw\t9\tt\n"), h("w\tw\t9\tt\n"),
       h("w\tw\t1\to\n"), 0},
      {"added_on_both_sides", h(""), h("w\tw\t9\to\n"), h("w\tw\t1\tt\n"), h("w\tw\t9\to\n"), h("w\tw\t1\tt\n"), 0},
      {"older_holds_a_third_value", h("w\tw\t1\ta\n"), h("w\tw\t1\to\n"), h("w\tw\t9\tt\n"), h("w\tw\t1\tx\n"),
       h("w\tw\t9\tt\n"), 1},
      {"older_lacks_the_row", h("w\tw\t1\ta\n"), h("w\tw\t9\to\n"), h("w\tw\t1\tt\n"), h("v\tv\t1\n"),
       h("w\tw\t9\to\n"), 1},
      {"nothing_known", h("w\tw\t1\ta\n"), h("w\tw\t9\to\n"), h("w\tw\t1\tt\n"), std::nullopt, h("w\tw\t9\to\n"), 1},
      // Rows only one side changed or removed merge from the base alone.
      {"only_theirs_changed", h("w\tw\t1\ta\n"), h("w\tw\t1\ta\n"), h("w\tw\t1\tt\n"), h("w\tw\t1\tt\n"),
       h("w\tw\t1\tt\n"), 0},
      {"theirs_removed_it", h("w\tw\t1\ta\nv\tv\t1\n"), h("w\tw\t1\ta\nv\tv\t1\n"), h("v\tv\t1\n"), h("w\tw\t1\ta\n"),
       h("v\tv\t1\n"), 0},
      // One side removed the row, the other changed it since the base: the change stays unless
      // the removing side is known to have held the changed value.
      {"theirs_removed_our_value_knowingly", h("w\tw\t1\ta\nv\tv\t1\n"), h("w\tw\t1\to\nv\tv\t1\n"), h("v\tv\t1\n"),
       h("w\tw\t1\to\n"), h("v\tv\t1\n"), 0},
      {"ours_removed_their_value_knowingly", h("w\tw\t1\ta\nv\tv\t1\n"), h("v\tv\t1\n"), h("w\tw\t1\tt\nv\tv\t1\n"),
       h("w\tw\t1\tt\n"), h("v\tv\t1\n"), 0},
      {"removed_without_knowing_the_change", h("w\tw\t1\ta\nv\tv\t1\n"), h("w\tw\t1\to\nv\tv\t1\n"), h("v\tv\t1\n"),
       h("w\tw\t1\tx\n"), h("w\tw\t1\to\nv\tv\t1\n"), 1},
      {"removed_against_a_change_nothing_known", h("w\tw\t1\ta\nv\tv\t1\n"), h("w\tw\t1\to\nv\tv\t1\n"), h("v\tv\t1\n"),
       std::nullopt, h("w\tw\t1\to\nv\tv\t1\n"), 1},
  };
  for (const Case& c : cases) {
    std::optional<utils::ByteView> base;
    if (c.base) base = as_bytes(*c.base);
    std::optional<utils::ByteView> older;
    if (c.older) older = as_bytes(*c.older);
    auto result =
        merge_three_way("u.dict.yaml", base, as_bytes(c.ours), as_bytes(c.theirs), BothChanged::HigherWeight, older);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->text, c.expected) << c.name;
    EXPECT_EQ(result->both_changed, c.undecided) << c.name;
    EXPECT_TRUE(result->conflicts.empty()) << c.name;
  }
}

// A version known to be older that is not text tells nothing; the texts still merge.
TEST(DictMerge, AnOlderVersionThatIsNotTextIsIgnored) {
  std::string base = h("w\tw\t1\ta\n"), ours = h("w\tw\t1\to\n"), theirs = h("w\tw\t9\tt\n");
  std::string_view older = "\xff\xfe";
  auto result = merge_three_way("u.dict.yaml", as_bytes(base), as_bytes(ours), as_bytes(theirs),
                                BothChanged::HigherWeight, as_bytes(older));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, theirs);
  // Weight 9 beat 1 here; a count of 1 shows no evidence was used.
  EXPECT_EQ(result->both_changed, 1u);
}

TEST(DictMerge, RowKeyIgnoresInnerSpaceAndTrailingCarriageReturn) {
  // The text loses all white space but the code is only trimmed, so "ni hao" keeps its inner
  // space. The first two lines share a key despite their weights, leaving three keys for four
  // lines.
  DictRows rows = index_dict_rows({"你 好\tni hao \t5", "你好\tni hao\t7\r", "# note", "plain"});
  ASSERT_EQ(rows.order.size(), 3u);
  EXPECT_EQ(rows.order[0], (DictRowKey{false, "你好\tni hao"}));
  EXPECT_EQ(rows.lines[rows.order[0]].size(), 2u);
  EXPECT_EQ(rows.order[1], (DictRowKey{true, "# note"}));
  // A row whose text is "plain" with no TAB and a line that reads like a row key stay apart.
  DictRows mixed = index_dict_rows({"a\tb", "a\tb\t1", "x"});
  EXPECT_EQ(mixed.order.size(), 2u);
  // The leading # makes the first line a comment, keyed by its whole text although it holds a TAB.
  DictRows clash = index_dict_rows({"# a\tb", "a\tb"});
  EXPECT_EQ(clash.order.size(), 2u);
}

TEST(DictMerge, WeightReading) {
  struct Case {
    std::string_view line;
    std::size_t column;
    std::int64_t weight;
  };
  // Columns count from zero. Signs, spaces around the digits and trailing carriage returns are
  // accepted. A weight that can't be read counts as 0 without an error: a missing or empty column,
  // a lone sign, 1x, or twenty digits, which overflow 64 bits.
  for (const Case& c : {Case{"a\tb\t12", 2, 12}, Case{"a\tb\t+7\r\r", 2, 7}, Case{"a\tb\t-3", 2, -3},
                        Case{"a\tb\t 5 ", 2, 5}, Case{"a\tb", 2, 0}, Case{"a\tb\t", 2, 0}, Case{"a\tb\t+", 2, 0},
                        Case{"a\tb\t1x", 2, 0}, Case{"a\tb\t99999999999999999999", 2, 0}, Case{"a\t4\tb", 1, 4}}) {
    EXPECT_EQ(row_weight(c.line, c.column), c.weight) << c.line;
  }
}

TEST(DictMerge, HeadDetection) {
  // Both marker lines count, hence 3. A byte order mark and spaces after a marker are tolerated,
  // but an unclosed head, or text ahead of it, means there is no head.
  EXPECT_EQ(split_dict_document("---\nname: x\n...\na\tb").header.size(), 3u);
  EXPECT_EQ(split_dict_document("\xEF\xBB\xBF---  \nname: x\n... \na\tb").header.size(), 3u);
  EXPECT_TRUE(split_dict_document("---\nname: x\na\tb").header.empty());
  EXPECT_TRUE(split_dict_document("x\n---\n...\n").header.empty());
  DictDocument empty = split_dict_document("");
  // Empty text still splits into one empty line, not into none.
  EXPECT_EQ(empty.body.size(), 1u);
  EXPECT_FALSE(empty.ends_with_newline);
}

TEST(DictMerge, WeightColumnOnlyFromInlineColumnsLine) {
  EXPECT_EQ(dict_weight_column({"---", "columns: [text, code, weight]", "..."}), 2u);
  EXPECT_EQ(dict_weight_column({"---", "  columns: [[text, weight]]", "..."}), 1u);
  // The block list puts weight at index 1, yet 2 comes back: only the bracketed form is read, and
  // 2 is the default.
  EXPECT_EQ(dict_weight_column({"---", "columns:", "  - text", "  - weight", "..."}), 2u);
  EXPECT_EQ(dict_weight_column({}), 2u);
}

TEST(DictMerge, TheirsHeadNeverChoosesTheWeightColumn) {
  // With ours's head the weight is at index 2 and 2 beats 1, so theirs's row wins. Theirs's head
  // would point at index 3, where 50 beats 10 and ours would stay.
  MergeResult result = dict(std::nullopt, "---\ncolumns: [text, code, weight, x]\n...\nw\tc\t1\t50\n",
                            "---\ncolumns: [text, code, x, weight]\n...\nw\tc\t2\t10\n");
  EXPECT_EQ(result.text, "---\ncolumns: [text, code, weight, x]\n...\nw\tc\t2\t10\n");
}

TEST(DictMerge, HeadsThatDifferWithoutBaseKeepOursAndReportOneConflict) {
  MergeResult result = dict(std::nullopt, "---\nname: a\n...\nx\tx\t1\n", "---\nname: b\n...\nx\tx\t1\n");
  EXPECT_EQ(result.text, "---\nname: a\n...\nx\tx\t1\n");
  // The row is the same on both sides, so the one conflict comes from the head. It carries both
  // complete heads, markers included, without a final line feed.
  ASSERT_EQ(result.conflicts.size(), 1u);
  EXPECT_EQ(result.conflicts[0], (MergeConflict{"(词库头部)", "---\nname: a\n...", "---\nname: b\n..."}));
}

// The head merges as one item. Only theirs departs from a, so b is taken; when both depart from c
// there is no weight to decide, so ours stays and a conflict is reported.
TEST(DictMerge, HeadChangedOnlyByTheirsIsTaken) {
  MergeResult result = dict("---\nname: a\n...\n", "---\nname: a\n...\n", "---\nname: b\n...\n");
  EXPECT_EQ(result.text, "---\nname: b\n...\n");
  EXPECT_TRUE(result.conflicts.empty());
  MergeResult three = dict("---\nname: c\n...\n", "---\nname: a\n...\n", "---\nname: b\n...\n");
  EXPECT_EQ(three.text, "---\nname: a\n...\n");
  EXPECT_EQ(three.conflicts.size(), 1u);
}

TEST(ThreeWayMerge, RefusesInvalidUtf8AndOtherKinds) {
  EXPECT_FALSE(merge("a.dict.yaml", std::nullopt, "\xff\xfe", "a\tb\t1"));
  // These bytes are an overlong encoding, which UTF-8 forbids; the base is checked like the two
  // sides.
  EXPECT_FALSE(merge("a.dict.yaml", std::string_view("\xc0\x80"), "a", "b"));
  EXPECT_FALSE(merge("a.yaml", std::nullopt, "a", "b"));
  EXPECT_FALSE(merge("notes.txt", std::nullopt, "a", "b"));
  // The suffix is matched by exact case.
  EXPECT_FALSE(merge("a.DICT.YAML", std::nullopt, "a", "b"));
  EXPECT_TRUE(merge("x/a.dict.yaml", std::nullopt, "", ""));
}

}  // namespace
}  // namespace drel::sync
