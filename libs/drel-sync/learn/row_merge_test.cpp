/*
 * Checks the rows merged from several contributions, then holds the cheaper ways of merging to the
 * same result. The first tests pass small contributions built by upsert and with through
 * merge_rows and look at count, extra columns and written key. The later ones take merge_rows, or
 * the functions working on parsed rows, as the reference for merge_keeps_rows and
 * format_merged_table, which compare or write rows without building a merged map. Tables walked
 * from their text must either give the same answer or be declined.
 */
#include "drel-sync/learn/row_merge.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

using Refs = std::vector<ContributionView>;

// Text and device are fixed, so upserts of one generation carry equal stamps and are merged
// together, and the generation alone tells which of two is newer.
Upsert upsert(std::uint64_t gen, std::uint64_t count, std::vector<std::string> extras, std::string key = "ni") {
  return Upsert{std::move(key), "你", Stamp{gen, "d"}, std::move(extras), count};
}

// Entries are filed under the normalised key but keep the key as written. Two upserts in one list
// whose keys normalise alike leave only the later one.
Contribution with(LearnKind kind, std::initializer_list<Upsert> upserts, std::initializer_list<Removal> removals = {}) {
  Contribution c = empty_contribution(kind);
  for (const auto& u : upserts) c.upserts[normalize_row_key(kind, u.key, u.text)] = u;
  for (const auto& r : removals) c.removals[normalize_row_key(kind, r.key, r.text)] = r;
  return c;
}

// The normalised key that "n i", "ni " and "ni" share below.
const RowKey kRow{"ni", "你"};

TableRow merged_row(LearnKind kind, const std::vector<Contribution>& list, const TableRows& current = {}) {
  Refs refs(list.begin(), list.end());
  auto rows = merge_rows(kind, refs, current);
  EXPECT_EQ(rows.size(), 1u);
  // The expectation above does not stop the test, so an empty result must not be dereferenced.
  return rows.empty() ? TableRow{} : rows.begin()->second;
}

TEST(RowMerge, CountsOfTheLatestStampAddUpCappedAtThirtyTwoBits) {
  // The two upserts at generation 5 add up to 4294967300, which is capped; the 100 at generation 4
  // is not part of the sum.
  auto row = merged_row(LearnKind::Freq,
                        {with(LearnKind::Freq, {upsert(5, 4294967295ULL, {"1"})}),
                         with(LearnKind::Freq, {upsert(5, 5, {"1"})}), with(LearnKind::Freq, {upsert(4, 100, {"1"})})});
  EXPECT_EQ(row.count, 4294967295ULL);
}

TEST(RowMerge, ANewerRemovalOrEpochHidesTheRowButAReplacedValueStays) {
  // The latest stamp is the removal's {6, "e"}, which no upsert carries, so the row is gone.
  Contribution removed = with(LearnKind::Freq, {upsert(5, 3, {"1"})}, {Removal{"ni", "你", Stamp{6, "e"}}});
  Refs refs{removed};
  EXPECT_TRUE(merge_rows(LearnKind::Freq, refs, {}).empty());

  Contribution old_upsert = with(LearnKind::Freq, {upsert(5, 3, {"1"})});
  Contribution epoch = empty_contribution(LearnKind::Freq);
  // The second contribution has no entry for the row, yet its epoch of 9 outdates the upsert at 5.
  epoch.epoch = Stamp{9, "e"};
  Refs by_epoch{old_upsert, epoch};
  EXPECT_TRUE(merge_rows(LearnKind::Freq, by_epoch, {}).empty());

  // Removal and upsert tie at {7, "d"}, so the upsert still carries the latest stamp. The old
  // upsert at 5 is left out, hence 2 and not 5.
  Contribution replaced = with(LearnKind::Freq, {upsert(7, 2, {"9"})}, {Removal{"ni", "你", Stamp{7, "d"}}});
  EXPECT_EQ(merged_row(LearnKind::Freq, {replaced, old_upsert}).count, 2u);
}

TEST(RowMerge, ExtraColumnsPickTheirWinnerByNumberThenByText) {
  struct Case {
    LearnKind kind;
    std::vector<std::vector<std::string>> extras;
    std::vector<std::string> expected;
  };
  // " 12 " and "12" read as the same number, so the smaller text wins, and a space sorts before a
  // digit; "+7" beats "7" likewise. "x" reads as 0 and loses to 3, while in the second temp column
  // the smallest wins, so "abc", also 0, beats 5. Blank or absent values are skipped, and a column
  // with nothing else stays empty.
  const Case cases[] = {
      {LearnKind::Freq, {{" 12 "}, {"12"}}, {" 12 "}},
      {LearnKind::Freq, {{"3"}, {"x"}, {""}}, {"3"}},
      {LearnKind::Temp, {{"+7", " "}, {"7", "abc"}, {"", "5"}}, {"+7", "abc"}},
      {LearnKind::Temp, {{"", ""}, {}}, {"", ""}},
  };
  for (const Case& c : cases) {
    std::vector<Contribution> list;
    // Each value set becomes its own contribution under one stamp, so all of them compete.
    for (const auto& extras : c.extras) list.push_back(with(c.kind, {upsert(5, 1, extras)}));
    EXPECT_EQ(merged_row(c.kind, list).extras, c.expected);
  }
}

TEST(RowMerge, TheLocalTableKeepsItsWrittenKeyOtherwiseTheSmallestWins) {
  // Both keys normalise to "ni". Of the written forms "n i" is smaller, as its second character is
  // a space.
  std::vector<Contribution> list{with(LearnKind::Temp, {upsert(5, 1, {"1", "1"}, "n i")}),
                                 with(LearnKind::Temp, {upsert(5, 1, {"1", "1"}, "ni ")})};
  EXPECT_EQ(merged_row(LearnKind::Temp, list).key, "n i");
  // The local form "ni" is used although no upsert wrote it and "n i" sorts before it.
  TableRows current{{kRow, TableRow{"ni", "你", 1, {"1", "1"}}}};
  EXPECT_EQ(merged_row(LearnKind::Temp, list, current).key, "ni");
}

TEST(RowMerge, KeepingTheRowsAgreesWithTheRowsMerged) {
  // With `two` the merge gives ni a count of 3 + 1 = 4 and the larger last value "2", while ta
  // keeps 2 and "4".
  const Contribution one = with(LearnKind::Freq, {upsert(5, 3, {"1"}), upsert(5, 2, {"4"}, "ta")});
  const Contribution two = with(LearnKind::Freq, {upsert(5, 1, {"2"})});
  Refs refs{one, two};
  const TableRows merged = merge_rows(LearnKind::Freq, refs, {});
  ASSERT_EQ(merged.size(), 2u);
  // Works on a copy, so each case differs from the merged rows by its own change alone.
  auto changed = [&](auto change) {
    TableRows rows = merged;
    change(rows);
    return rows;
  };
  const RowKey ta{"ta", "你"};
  const TableRows cases[] = {
      merged,
      {},
      changed([&](TableRows& r) { r.erase(kRow); }),
      changed([&](TableRows& r) { r.erase(ta); }),
      changed([&](TableRows& r) {
        // Sorts after every merged row: all of those match, and only the check that the table is
        // used up finds this one.
        r[RowKey{"zz", "你"}] = TableRow{"zz", "你", 1, {"1"}};
      }),
      changed([&](TableRows& r) {
        // Sorts before every merged row, so the first comparison already fails.
        r[RowKey{"a", "你"}] = TableRow{"a", "你", 1, {"1"}};
      }),
      changed([&](TableRows& r) { r[kRow].count = 5; }),
      changed([&](TableRows& r) { r[ta].extras = {"5"}; }),
      changed([&](TableRows& r) { r[kRow].key = "n i"; }),
  };
  for (const TableRows& current : cases) {
    // The reference is merged against `current` itself, because the written keys come from there.
    // That is why the last case, with "n i" as its key, still counts as kept.
    EXPECT_EQ(merge_keeps_rows(LearnKind::Freq, refs, current), merge_rows(LearnKind::Freq, refs, current) == current);
  }
  // Agreement alone would also hold if both sides erred alike, so one true and one false answer
  // are pinned; case 6 has a count of 5 where the merge gives 4.
  EXPECT_TRUE(merge_keeps_rows(LearnKind::Freq, refs, merged));
  EXPECT_FALSE(merge_keeps_rows(LearnKind::Freq, refs, cases[6]));
}

// The table written while merging is the table of the rows merge_rows gives: heads with and
// without the comment marker, rows starting with "#", rows of the local table and new ones.
TEST(RowMerge, TheTableWrittenWhileMergingIsTheTableOfTheMergedRows) {
  const Contribution one =
      with(LearnKind::Freq, {upsert(5, 3, {"1"}), upsert(5, 2, {"4"}, "ta"), upsert(6, 1, {"2"}, "#tag")});
  // The removal at 6 outdates the upsert of ta at 5, so ta is in none of the merged tables.
  const Contribution two =
      with(LearnKind::Freq, {upsert(5, 1, {"2"}), upsert(9, 1, {"3"}, "zz")}, {Removal{"ta", "你", Stamp{6, "e"}}});
  const std::string head = "---\ncolumns: [code, text, count, last_used]\n...\n";
  // The frame comes from these texts, so they vary the head: none at all, with and without lines
  // after it, and one lacking both a column and the closing newline.
  const std::string tables[] = {"",
                                head,
                                head + "ni\t你\t7\t1\n# kept\n",
                                head + "# a\tb\n",
                                head + "# no comment\n",
                                "---\ncolumns: [code, text, count]\n..."};
  for (const std::string& text : tables) {
    SCOPED_TRACE(text);
    auto current = parse_learn_table(LearnKind::Freq, text);
    ASSERT_TRUE(current);
    // With no contributions no row is left, since a row held by the local table alone does not
    // survive a merge.
    for (const Refs& refs : {Refs{one, two}, Refs{two}, Refs{}}) {
      std::vector<std::string> from_rows, while_merging;
      const TableRows merged = merge_rows(LearnKind::Freq, refs, current->rows);
      const std::string expected = format_learn_table(*current, merged, LearnKind::Freq, "g/freq", "token", &from_rows);
      EXPECT_EQ(format_merged_table(LearnKind::Freq, refs, *current, "g/freq", "token", &while_merging), expected);
      EXPECT_EQ(while_merging, from_rows);
    }
  }
}

// Walked from the table's text, the merge tells and writes what it does from the parsed rows,
// or declines (a table whose rows are out of order or written twice is then parsed).
TEST(RowMerge, RowsWalkedFromTheTextMergeAsTheParsedRowsDo) {
  // Merged, these give ma, ni and ta in that order; `two` alone gives only ma.
  const Contribution one = with(LearnKind::Freq, {upsert(5, 3, {"1"}), upsert(5, 2, {"4"}, "ta")});
  const Contribution two = with(LearnKind::Freq, {upsert(5, 4, {"2"}, "ma")});
  const std::string head = "---\ncolumns: [code, text, count, last_used]\n...\n";
  struct Case {
    std::string rows;
    // Whether the rows ascend strictly by normalised key. If not, both functions that walk the
    // text have to return none.
    bool in_order;
  };
  // With `two` alone the merge needs nothing past ma, so a fault among later rows is found only by
  // walking the rest of the text. The lines "# kept" and "bad" do not break the order.
  const Case cases[] = {
      {"ma\t你\t4\t2\nni\t你\t3\t1\nta\t你\t2\t4\n", true},                // what the merge gives
      {"ma\t你\t4\t2\nni\t你\t3\t1\n", true},                              // a row to add
      {"ma\t你\t4\t2\nni\t你\t3\t1\nta\t你\t2\t4\nzz\t你\t1\t1\n", true},  // a row to drop
      {"ma\t你\t4\t2\nn i\t你\t3\t1\nta\t你\t2\t4\n", true},               // the written form kept
      {"# kept\nma\t你\t4\t2\nbad\nni\t你\t3\t1\nta\t你\t2\t4\n", true},
      {"ni\t你\t3\t1\nma\t你\t4\t2\nta\t你\t2\t4\n", false},                // moved by hand
      {"ta\t你\t2\t4\nma\t你\t4\t2\nni\t你\t3\t1\n", false},                // out of order past the first row merged
      {"ma\t你\t4\t2\nni\t你\t3\t1\nni\t你\t3\t1\nta\t你\t2\t4\n", false},  // a row written twice
  };
  for (const Case& c : cases) {
    const std::string text = head + c.rows;
    SCOPED_TRACE(text);
    auto current = parse_learn_table(LearnKind::Freq, text);
    auto frame = parse_learn_table_frame(LearnKind::Freq, text);
    ASSERT_TRUE(current && frame);
    for (const Refs& refs : {Refs{one, two}, Refs{two}}) {
      const std::optional<bool> keeps = merge_keeps_rows(LearnKind::Freq, refs, text);
      // The entry already present shows that a declined walk takes back only its own warnings and
      // does not clear the list.
      std::vector<std::string> walked_warnings{"earlier"}, parsed_warnings{"earlier"};
      const auto written =
          format_merged_table(LearnKind::Freq, refs, frame->table, text, "g/freq", "token", &walked_warnings);
      if (!c.in_order) {
        // Tests that the optional is empty; an answer of false would fail here.
        EXPECT_FALSE(keeps);
        EXPECT_FALSE(written);
        EXPECT_EQ(walked_warnings, std::vector<std::string>{"earlier"});
        continue;
      }
      ASSERT_TRUE(keeps && written);
      EXPECT_EQ(*keeps, merge_keeps_rows(LearnKind::Freq, refs, current->rows));
      // This call fills parsed_warnings, so the lists can be compared only after it.
      EXPECT_EQ(*written, format_merged_table(LearnKind::Freq, refs, *current, "g/freq", "token", &parsed_warnings));
      EXPECT_EQ(walked_warnings, parsed_warnings);
    }
  }
}

}  // namespace
}  // namespace drel::sync
