/*
 * Checks how learning tables are parsed, rewritten and walked row by row, by comparing results
 * with literal texts, columns and error messages. Table texts go through parse_learn_table, mostly
 * by way of two small helpers, and the results are compared field by field or passed to
 * format_learn_table. Several cases then parse the written text again, so that reading and writing
 * are held to the same rules. The later tests hold TableRowCursor, parse_learn_table_frame and
 * table_sync_mark to what the full parse or the written head gives. The tests share only constants
 * and helpers, so their order does not matter.
 */
#include "drel-sync/learn/learn_table.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Ends with a line end, so a body or a marker line can be appended directly. Count is the third
// field here, and last_used is the one extra a Freq row carries.
constexpr std::string_view kFreqHead = "---\ncolumns: [code, text, count, last_used]\n...\n";

// A failed parse is recorded with its error text, and an empty table is returned so the test goes
// on. Callers must therefore check the row count before they dereference rows.begin().
LearnTable parsed(LearnKind kind, std::string_view text) {
  auto table = parse_learn_table(kind, text);
  EXPECT_TRUE(table) << (table ? "" : log_text(table.error()));
  return table ? *table : LearnTable{};
}

// Gives "parsed" on success, so an input that should fail but does not shows up as a plain string
// mismatch instead of a read of an error that is not there.
std::string error_of(LearnKind kind, std::string_view text) {
  auto table = parse_learn_table(kind, text);
  return table ? std::string("parsed") : log_text(table.error());
}

TEST(LearnTable, BlankInputIsTheEmptyTableButAByteOrderMarkIsNot) {
  for (std::string_view blank : {"", "  \n\t\r\n\f"}) {
    LearnTable table = parsed(LearnKind::Temp, blank);
    EXPECT_TRUE(table.head.empty());
    EXPECT_EQ(table.columns, (std::vector<std::string>{"code", "text", "weight", "count", "created_at"}));
    EXPECT_TRUE(table.rows.empty());
  }
  // The three bytes of the mark are not ASCII blanks, so the text does not count as empty and then
  // fails for want of a head.
  EXPECT_EQ(error_of(LearnKind::Temp, "\xEF\xBB\xBF"), "贡献文件格式错误：缺少 YAML 头");
}

TEST(LearnTable, ParseErrorsInTheirOrder) {
  struct Case {
    LearnKind kind;
    std::string_view text;
    std::string_view error;
  };
  // Some inputs have more than one fault, which pins which one is reported. The first lacks the
  // text and count columns and has a bad byte in its body, yet the encoding error wins, so the
  // whole content is checked first. "columns: []" is a valid empty sequence that lacks both the
  // key columns and count, and the key columns are named.
  const Case cases[] = {
      {LearnKind::Freq, "---\ncolumns: [code]\n...\n\xFF", "贡献文件格式错误：不是 UTF-8"},
      {LearnKind::Freq, "x\n---\ncolumns: [code, text, count]\n...\n", "贡献文件格式错误：缺少 YAML 头"},
      {LearnKind::Freq, "---\ncolumns: [code, text, count]\n", "贡献文件格式错误：缺少 YAML 头"},
      {LearnKind::Freq, "---\nname: x\n...\n", "贡献文件格式错误：缺 columns"},
      {LearnKind::Freq, "---\ncolumns: code, text\n...\n", "贡献文件格式错误：columns 不是流序列"},
      {LearnKind::Freq, "---\ncolumns: [\n...\n", "贡献文件格式错误：columns 不是流序列"},
      {LearnKind::Temp, "---\ncolumns: []\n...\n", "贡献文件格式错误：缺键列 code/text"},
      {LearnKind::Assoc, "---\ncolumns: [code, text, count]\n...\n", "贡献文件格式错误：缺键列 context/text"},
      {LearnKind::Freq, "---\ncolumns: [code, text]\n...\n", "贡献文件格式错误：缺 count 列"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.kind, c.text), c.error) << c.text;
}

TEST(LearnTable, ColumnsTrimmedEmptyItemsDropped) {
  // A comment and a blank line may stand before "---", unlike the plain "x" line in the error
  // cases. The empty item between two commas is dropped rather than kept as a nameless column,
  // which would shift count from third to fourth place.
  LearnTable table = parsed(LearnKind::Freq, "# lead\n\n---\ncolumns:  [ code ,text, , count ] \n...\n");
  EXPECT_EQ(table.columns, (std::vector<std::string>{"code", "text", "count"}));
}

TEST(LearnTable, CountFields) {
  struct Case {
    std::string_view field;
    std::optional<std::uint64_t> count;  // none: a bad line
  };
  // The value decides, not the number of characters: eighteen digits that make 9 are accepted,
  // while 4294967296 is one over the limit with or without leading zeros. A sign needs digits
  // after it, and a minus is accepted only in "-0". An empty field reads as 0, but a blank between
  // digits spoils the line.
  const Case cases[] = {{"+7", 7},
                        {"-0", 0},
                        {" 12 ", 12},
                        {"", 0},
                        {"4294967295", 4294967295u},
                        {"-1", {}},
                        {"4294967296", {}},
                        {"1.5", {}},
                        {"+", {}},
                        {"-", {}},
                        {"99999999999999999999", {}},
                        {"1 2", {}},
                        {"007", 7},
                        {"000000000000000009", 9},
                        {"000000000004294967296", {}},
                        {"999999999999999999", {}}};
  for (const Case& c : cases) {
    LearnTable table = parsed(LearnKind::Freq, std::string(kFreqHead) + "ni\t你\t" + std::string(c.field) + "\t5\n");
    if (c.count) {
      // Must stop the test on failure, because the next line dereferences begin(), which is not
      // allowed on an empty map.
      ASSERT_EQ(table.rows.size(), 1u) << c.field;
      EXPECT_EQ(table.rows.begin()->second.count, *c.count) << c.field;
      EXPECT_EQ(table.bad_lines, 0u);
    } else {
      EXPECT_TRUE(table.rows.empty()) << c.field;
      EXPECT_EQ(table.bad_lines, 1u) << c.field;
      // The rejected line is both counted and kept as text, so a rewrite can put it back.
      EXPECT_EQ(table.kept_lines.size(), 1u);
    }
  }
}

// The identity ignores the blank in "ni hao", so the first two lines are one row and the first
// wins whole: count 3, not 9 or a sum of 12. The dropped repeat is not a bad line. "only three 1"
// ends before the count column and is bad, while "short" reaches count and merely lacks
// created_at, which becomes an empty extra.
TEST(LearnTable, RowsKeepTheirFirstLineAndMissingFieldsMakeBadLines) {
  LearnTable table = parsed(LearnKind::Temp,
                            "---\ncolumns: [code, text, weight, count, created_at]\n...\n"
                            "ni hao\t你好\t1\t3\t100\n"
                            "nihao\t你好\t2\t9\t200\n"
                            "only\tthree\t1\n"
                            "\n"
                            "# a comment\twith tab\n"
                            "short\t短\t\t4\n");
  ASSERT_EQ(table.rows.size(), 2u);
  const TableRow& first = table.rows.at(RowKey{"nihao", "你好"});
  EXPECT_EQ(first.key, "ni hao");
  EXPECT_EQ(first.count, 3u);
  EXPECT_EQ(first.extras, (std::vector<std::string>{"1", "100"}));
  EXPECT_EQ(table.rows.at(RowKey{"short", "短"}).extras, (std::vector<std::string>{"", ""}));
  // Comments are kept but not counted as bad, so this is 1 although two lines are kept.
  EXPECT_EQ(table.bad_lines, 1u);
  EXPECT_EQ(table.kept_lines, (std::vector<std::string>{"only\tthree\t1", "# a comment\twith tab"}));
}

TEST(LearnTable, CommentMarker) {
  // The blank line between "..." and the marker does not hide the marker; both belong to the head.
  // Under the marker "#tag" has TABs and is a row, while "# plain" has none and stays a comment.
  const std::string with_marker = std::string(kFreqHead) + "\n# no comment\n#tag\t词\t2\t0\n# plain\n";
  LearnTable on = parsed(LearnKind::Freq, with_marker);
  EXPECT_TRUE(on.comment_marker);
  EXPECT_TRUE(on.head.ends_with("# no comment\n"));
  EXPECT_EQ(on.rows.size(), 1u);
  EXPECT_EQ(on.kept_lines, std::vector<std::string>{"# plain"});

  LearnTable off = parsed(LearnKind::Freq, std::string(kFreqHead) + "#tag\t词\t2\t0\n");
  EXPECT_FALSE(off.comment_marker);
  EXPECT_TRUE(off.rows.empty());
  EXPECT_EQ(off.kept_lines, std::vector<std::string>{"#tag\t词\t2\t0"});

  // The marker must match exactly. With a trailing blank it is an ordinary comment, and the head
  // ends at "...".
  LearnTable trailing_blank = parsed(LearnKind::Freq, std::string(kFreqHead) + "# no comment \n");
  EXPECT_FALSE(trailing_blank.comment_marker);
  EXPECT_EQ(trailing_blank.head, kFreqHead);
}

TEST(LearnTable, NewHeads) {
  TableRows none;
  EXPECT_EQ(
      format_learn_table(empty_learn_table(LearnKind::Completion), none, LearnKind::Completion, "completion", "ab12"),
      "---\ncolumns: [kind, text, count, last_used]\ndrel: {kind: completion, escape: true, sync: ab12}\n...\n"
      "# no comment\n");
  EXPECT_EQ(format_learn_table(empty_learn_table(LearnKind::Temp), none, LearnKind::Temp, "pinyin/temp", std::nullopt),
            "---\ncolumns: [code, text, weight, count, created_at]\ndrel:\n  kind: temp\n  code_spacing: syllable\n"
            "  escape: true\n...\n# no comment\n");
  // The spacing entry depends on the group as well as the kind: "pinyinx/temp" goes without it
  // though "pinyin/temp" above has it, so a group that merely begins with the same letters must
  // not match.
  for (auto [group, kind, spacing] :
       {std::tuple{"pinyin/freq", LearnKind::Freq, true}, std::tuple{"pinyin/assoc", LearnKind::Assoc, false},
        std::tuple{"pinyinx/temp", LearnKind::Temp, false}}) {
    std::string text = format_learn_table(empty_learn_table(kind), none, kind, group, "t");
    EXPECT_EQ(text.find("code_spacing: syllable") != std::string::npos, spacing) << group;
    // In a new block head, sync is the last entry, directly before "...".
    EXPECT_NE(text.find("  sync: t\n...\n"), std::string::npos) << group;
  }
}

TEST(LearnTable, HeadKeptByteForByteAndOnlySyncSet) {
  struct Case {
    std::string_view head;
    std::string_view expected;  // the head as written with sync value "NEW"
  };
  // Each input has no body, so the expected output is the head alone. Between them the cases cover
  // replacing a value, adding an entry to a block or flow mapping, and having no mapping to add
  // to.
  const Case cases[] = {
      // CRLF head keeps its line ends.
      {"---\r\ncolumns: [code, text, count, last_used]\r\ndrel:\r\n  kind: freq\r\n...\r\n",
       "---\r\ncolumns: [code, text, count, last_used]\r\ndrel:\r\n  kind: freq\r\n  sync: NEW\r\n...\r\n"},
      // Block form with an old value; the indent of the block is kept.
      {"---\ncolumns: [code, text, count]\ndrel:\n    sync: old\n    kind: freq\n...\n",
       "---\ncolumns: [code, text, count]\ndrel:\n    sync: NEW\n    kind: freq\n...\n"},
      // Flow form without entries: no leading comma.
      {"---\ncolumns: [code, text, count]\ndrel: {}\n...\n",
       "---\ncolumns: [code, text, count]\ndrel: {sync: NEW}\n...\n"},
      // Flow form with entries and an old value (blanks before it replaced by one).
      {"---\ncolumns: [code, text, count]\ndrel: {kind: freq, sync:   old , x: 1}\n...\n",
       "---\ncolumns: [code, text, count]\ndrel: {kind: freq, sync: NEW, x: 1}\n...\n"},
      {"---\ncolumns: [code, text, count]\ndrel: {kind: freq }\n...\n",
       "---\ncolumns: [code, text, count]\ndrel: {kind: freq, sync: NEW}\n...\n"},
      // A "drel:" line with another rest is passed over; the later block one is set.
      {"---\ncolumns: [code, text, count]\ndrel: x\ndrel:\n...\n",
       "---\ncolumns: [code, text, count]\ndrel: x\ndrel:\n  sync: NEW\n...\n"},
      // No mapping at all: nothing added.
      {"# top\n---\ncolumns: [code, text, count]\nname: t\n...\n",
       "# top\n---\ncolumns: [code, text, count]\nname: t\n...\n"},
  };
  for (const Case& c : cases) {
    LearnTable table = parsed(LearnKind::Freq, c.head);
    EXPECT_EQ(table.head, c.head);
    EXPECT_EQ(format_learn_table(table, {}, LearnKind::Freq, "g/freq", "NEW"), c.expected) << c.head;
    EXPECT_EQ(format_learn_table(table, {}, LearnKind::Freq, "g/freq", std::nullopt), c.head);
    // Reads the mark back from the expected text, so writer and reader must agree on each form.
    // Where no mapping exists, no value was written and none may be found.
    EXPECT_EQ(table_sync_mark(c.expected),
              c.expected.find("NEW") != std::string_view::npos ? std::optional<std::string>("NEW") : std::nullopt);
  }
}

TEST(LearnTable, RewriteOrdersRowsAndMovesKeptLinesAfterThem) {
  // The columns are in an unusual order and one, "extra", is not known to the kind. Fields are
  // found by column name, so "b" is the text and "zz" the code.
  LearnTable table = parsed(LearnKind::Freq,
                            "---\r\ncolumns: [text, code, extra, count, last_used]\r\n...\r\n"
                            "# note\r\nb\tzz\tX\t2\t9\r\n\r\nbad line\r\na\tyy\tY\t1\t8\r\n");
  std::string written = format_learn_table(table, table.rows, LearnKind::Freq, "g/freq", std::nullopt);
  // The file's column order is kept, but a TableRow has no place for "extra", so X and Y come back
  // as empty fields. The head keeps its CRLF while the body is written with LF, and the blank line
  // is gone.
  EXPECT_EQ(written,
            "---\r\ncolumns: [text, code, extra, count, last_used]\r\n...\r\n"
            "a\tyy\t\t1\t8\nb\tzz\t\t2\t9\n# note\nbad line\n");
  LearnTable again = parsed(LearnKind::Freq, written);
  EXPECT_EQ(again.rows, table.rows);
}

TEST(LearnTable, HeadWithoutFinalLineEndGetsOneBeforeTheRows) {
  LearnTable table = parsed(LearnKind::Freq, "---\ncolumns: [code, text, count, last_used]\n...");
  TableRows rows;
  rows[RowKey{"ni", "你"}] = TableRow{"ni", "你", 4, {"7"}};
  std::string written = format_learn_table(table, rows, LearnKind::Freq, "g/freq", "S");
  // The sync value "S" is nowhere in the result, because this head has no mapping to hold it.
  EXPECT_EQ(written, "---\ncolumns: [code, text, count, last_used]\n...\nni\t你\t4\t7\n");
  EXPECT_EQ(parsed(LearnKind::Freq, written).rows, rows);

  // A marker without a line end still counts as the marker. The sync entry goes inside the YAML
  // part, not after the marker, and the extra "7" is not written because this table has no
  // last_used column.
  LearnTable marker_last = parsed(LearnKind::Freq, "---\ncolumns: [code, text, count]\ndrel:\n...\n# no comment");
  std::string with_sync = format_learn_table(marker_last, rows, LearnKind::Freq, "g/freq", "S");
  EXPECT_EQ(with_sync, "---\ncolumns: [code, text, count]\ndrel:\n  sync: S\n...\n# no comment\nni\t你\t4\n");
}

TEST(LearnTable, RowsStartingWithHashSurviveARewrite) {
  TableRows rows;
  rows[RowKey{"#tag", "词"}] = TableRow{"#tag", "词", 2, {"1"}};
  rows[RowKey{"ni", "你"}] = TableRow{"ni", "你", 4, {"7"}};

  // No marker: the marker is added so the row reads back as a row.
  LearnTable plain = parsed(LearnKind::Freq, std::string(kFreqHead) + "# comment\n");
  // The list is only ever appended to, so it has to be empty after the first write for the exact
  // comparison after the second to hold.
  std::vector<std::string> warnings;
  std::string written = format_learn_table(plain, rows, LearnKind::Freq, "g/freq", std::nullopt, &warnings);
  EXPECT_TRUE(warnings.empty());
  LearnTable back = parsed(LearnKind::Freq, written);
  EXPECT_EQ(back.rows, rows);
  EXPECT_EQ(back.kept_lines, std::vector<std::string>{"# comment"});

  // A kept "#" line with a TAB would turn into a row under the marker: such rows are left out.
  LearnTable tabbed = parsed(LearnKind::Freq, std::string(kFreqHead) + "# a\tb\n");
  written = format_learn_table(tabbed, rows, LearnKind::Freq, "g/freq", std::nullopt, &warnings);
  EXPECT_EQ(warnings, std::vector<std::string>{"g/freq 有以 # 开头的行，无法写入表文件"});
  back = parsed(LearnKind::Freq, written);
  // Only the "ni" row is left. The "#tag" row is dropped with one warning, and the kept comment
  // survives unchanged.
  EXPECT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.kept_lines, std::vector<std::string>{"# a\tb"});
}

// The cursor gives every row line parse_learn_table reads, in the order of the lines, with its
// errors; the map keeps the first line of each row.
TEST(LearnTable, ACursorReadsTheRowsAParseReads) {
  const std::string temp_head = "---\ncolumns: [code, text, weight, count, created_at]\n...\n";
  struct Case {
    LearnKind kind;
    std::string text;
  };
  // The cases include tables with no rows, where the cursor must be done as soon as it is opened,
  // mixed line ends, a last line without one, and a very long key.
  const Case cases[] = {
      {LearnKind::Temp, ""},
      {LearnKind::Temp, "  \n\t\r\n"},
      {LearnKind::Temp, temp_head},
      {LearnKind::Temp, temp_head + "ni hao\t你好\t1\t3\t100\nnihao\t你好\t2\t9\t200\nonly\tthree\t1\n\n"
                                    "# a comment\twith tab\nshort\t短\t\t4\n"},
      {LearnKind::Freq, std::string(kFreqHead) + "\n# no comment\n#tag\t词\t2\t0\n# plain\nb\t乙\t1\t1\na\t甲\t2\t2"},
      {LearnKind::Freq, std::string(kFreqHead) + "b\t乙\t1\t1\r\na\t甲\t2\t2\rc\t丙\t3\t3\n"},
      {LearnKind::Assoc, "---\ncolumns: [text, context, count]\n...\n你\t好\t5\n"},
      {LearnKind::Freq, std::string(kFreqHead) + "bad line\n" + std::string(100000, 'k') + "\t长\t1\t1\nx\t\t-1\t1\n"},
      {LearnKind::Freq, std::string(kFreqHead) + "only bad\n\xE5\xAD\x97\n"},
  };
  for (const Case& c : cases) {
    // The trace is cut short because one case has a key of 100000 characters.
    SCOPED_TRACE(c.text.substr(0, 200));
    LearnTable table = parsed(c.kind, c.text);
    auto cursor = TableRowCursor::open(c.kind, c.text);
    ASSERT_TRUE(cursor);
    TableRows first_lines;
    std::size_t lines = 0;
    // try_emplace leaves an existing entry alone, which mirrors the parser's rule that the first
    // line wins, while `lines` counts repeats too.
    for (; !cursor->done(); cursor->advance(), ++lines) first_lines.try_emplace(cursor->key(), cursor->row());
    EXPECT_EQ(first_lines, table.rows);
    // Only the case with "nihao" repeats a row: it has 2 rows on 3 row lines. A new case with a
    // repeat would need this condition changed.
    EXPECT_EQ(lines, c.text.find("nihao") != std::string::npos ? table.rows.size() + 1 : table.rows.size());
    // The frame is the table without its rows, which it only counts.
    auto frame = parse_learn_table_frame(c.kind, c.text);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->row_lines, lines);
    LearnTable rowless = table;
    rowless.rows.clear();
    EXPECT_EQ(frame->table, rowless);
  }
  // The errors must come from open itself, before any row is walked, and read the same from all
  // three entry points.
  for (std::string_view broken : {"\xff", "rows\n", "---\n...\n", "---\ncolumns: [code, count]\n...\n"}) {
    auto cursor = TableRowCursor::open(LearnKind::Freq, broken);
    ASSERT_FALSE(cursor);
    EXPECT_EQ(log_text(cursor.error()), error_of(LearnKind::Freq, broken));
    auto frame = parse_learn_table_frame(LearnKind::Freq, broken);
    ASSERT_FALSE(frame);
    EXPECT_EQ(log_text(frame.error()), error_of(LearnKind::Freq, broken));
  }
}

TEST(LearnTable, SyncMarkReading) {
  EXPECT_EQ(table_sync_mark("---\ncolumns: [a]\ndrel: {kind: x, sync:  tok }\n...\n"), "tok");
  // An entry with no value gives an empty string, which differs from having no entry at all.
  EXPECT_EQ(table_sync_mark("---\ncolumns: [a]\ndrel: {kind: x, sync:}\n...\n"), "");
  // The first mapping decides: it has no sync, so the later block is not consulted.
  EXPECT_EQ(table_sync_mark("---\ncolumns: [a]\ndrel: {kind: x}\ndrel:\n  sync: later\n...\n"), std::nullopt);
  // The unindented "other" line ends the block, so the indented sync after it belongs to something
  // else. These heads also lack columns, which the full parse would refuse but the mark does not
  // need.
  EXPECT_EQ(table_sync_mark("---\ndrel:\n  kind: x\nother: 1\n  sync: no\n...\n"), std::nullopt);
  EXPECT_EQ(table_sync_mark("---\ndrel:\n\tsync: tabbed\n...\n"), "tabbed");
  EXPECT_EQ(table_sync_mark("---\ndrel:\n  sync: unclosed\n"), std::nullopt);
  EXPECT_EQ(table_sync_mark("\xFF---\n"), std::nullopt);
  // Only the head is searched; a similar block in the body has no effect.
  EXPECT_EQ(table_sync_mark("---\ndrel:\n  sync: body\n...\ndrel:\n  sync: x\n"), "body");
}

}  // namespace
}  // namespace drel::sync
