#include "drel-sync/learn/row_merge.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

using Refs = std::vector<std::reference_wrapper<const Contribution>>;

Upsert upsert(std::uint64_t gen, std::uint64_t count, std::vector<std::string> extras, std::string key = "ni") {
  return Upsert{std::move(key), "你", Stamp{gen, "d"}, std::move(extras), count};
}

Contribution with(LearnKind kind, std::initializer_list<Upsert> upserts, std::initializer_list<Removal> removals = {}) {
  Contribution c = empty_contribution(kind);
  for (const auto& u : upserts) c.upserts[normalize_row_key(kind, u.key, u.text)] = u;
  for (const auto& r : removals) c.removals[normalize_row_key(kind, r.key, r.text)] = r;
  return c;
}

const RowKey kRow{"ni", "你"};

TableRow merged_row(LearnKind kind, const std::vector<Contribution>& list, const TableRows& current = {}) {
  Refs refs(list.begin(), list.end());
  auto rows = merge_rows(kind, refs, current);
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? TableRow{} : rows.begin()->second;
}

TEST(RowMerge, CountsOfTheLatestStampAddUpCappedAtThirtyTwoBits) {
  auto row = merged_row(LearnKind::Freq,
                        {with(LearnKind::Freq, {upsert(5, 4294967295ULL, {"1"})}),
                         with(LearnKind::Freq, {upsert(5, 5, {"1"})}), with(LearnKind::Freq, {upsert(4, 100, {"1"})})});
  EXPECT_EQ(row.count, 4294967295ULL);
}

TEST(RowMerge, ANewerRemovalOrEpochHidesTheRowButAReplacedValueStays) {
  Contribution removed = with(LearnKind::Freq, {upsert(5, 3, {"1"})}, {Removal{"ni", "你", Stamp{6, "e"}}});
  Refs refs{std::cref(removed)};
  EXPECT_TRUE(merge_rows(LearnKind::Freq, refs, {}).empty());

  Contribution old_upsert = with(LearnKind::Freq, {upsert(5, 3, {"1"})});
  Contribution epoch = empty_contribution(LearnKind::Freq);
  epoch.epoch = Stamp{9, "e"};
  Refs by_epoch{std::cref(old_upsert), std::cref(epoch)};
  EXPECT_TRUE(merge_rows(LearnKind::Freq, by_epoch, {}).empty());

  Contribution replaced = with(LearnKind::Freq, {upsert(7, 2, {"9"})}, {Removal{"ni", "你", Stamp{7, "d"}}});
  EXPECT_EQ(merged_row(LearnKind::Freq, {replaced, old_upsert}).count, 2u);
}

TEST(RowMerge, ExtraColumnsPickTheirWinnerByNumberThenByText) {
  struct Case {
    LearnKind kind;
    std::vector<std::vector<std::string>> extras;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {LearnKind::Freq, {{" 12 "}, {"12"}}, {" 12 "}},
      {LearnKind::Freq, {{"3"}, {"x"}, {""}}, {"3"}},
      {LearnKind::Temp, {{"+7", " "}, {"7", "abc"}, {"", "5"}}, {"+7", "abc"}},
      {LearnKind::Temp, {{"", ""}, {}}, {"", ""}},
  };
  for (const Case& c : cases) {
    std::vector<Contribution> list;
    for (const auto& extras : c.extras) list.push_back(with(c.kind, {upsert(5, 1, extras)}));
    EXPECT_EQ(merged_row(c.kind, list).extras, c.expected);
  }
}

TEST(RowMerge, TheLocalTableKeepsItsWrittenKeyOtherwiseTheSmallestWins) {
  std::vector<Contribution> list{with(LearnKind::Temp, {upsert(5, 1, {"1", "1"}, "n i")}),
                                 with(LearnKind::Temp, {upsert(5, 1, {"1", "1"}, "ni ")})};
  EXPECT_EQ(merged_row(LearnKind::Temp, list).key, "n i");
  TableRows current{{kRow, TableRow{"ni", "你", 1, {"1", "1"}}}};
  EXPECT_EQ(merged_row(LearnKind::Temp, list, current).key, "ni");
}

TEST(RowMerge, KeepingTheRowsAgreesWithTheRowsMerged) {
  const Contribution one = with(LearnKind::Freq, {upsert(5, 3, {"1"}), upsert(5, 2, {"4"}, "ta")});
  const Contribution two = with(LearnKind::Freq, {upsert(5, 1, {"2"})});
  Refs refs{std::cref(one), std::cref(two)};
  const TableRows merged = merge_rows(LearnKind::Freq, refs, {});
  ASSERT_EQ(merged.size(), 2u);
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
        r[RowKey{"zz", "你"}] = TableRow{"zz", "你", 1, {"1"}};
      }),
      changed([&](TableRows& r) {
        r[RowKey{"a", "你"}] = TableRow{"a", "你", 1, {"1"}};
      }),
      changed([&](TableRows& r) { r[kRow].count = 5; }),
      changed([&](TableRows& r) { r[ta].extras = {"5"}; }),
      changed([&](TableRows& r) { r[kRow].key = "n i"; }),
  };
  for (const TableRows& current : cases) {
    EXPECT_EQ(merge_keeps_rows(LearnKind::Freq, refs, current), merge_rows(LearnKind::Freq, refs, current) == current);
  }
  EXPECT_TRUE(merge_keeps_rows(LearnKind::Freq, refs, merged));
  EXPECT_FALSE(merge_keeps_rows(LearnKind::Freq, refs, cases[6]));
}

// The table written while merging is the table of the rows merge_rows gives: heads with and
// without the comment marker, rows starting with "#", rows of the local table and new ones.
TEST(RowMerge, TheTableWrittenWhileMergingIsTheTableOfTheMergedRows) {
  const Contribution one =
      with(LearnKind::Freq, {upsert(5, 3, {"1"}), upsert(5, 2, {"4"}, "ta"), upsert(6, 1, {"2"}, "#tag")});
  const Contribution two =
      with(LearnKind::Freq, {upsert(5, 1, {"2"}), upsert(9, 1, {"3"}, "zz")}, {Removal{"ta", "你", Stamp{6, "e"}}});
  const std::string head = "---\ncolumns: [code, text, count, last_used]\n...\n";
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
    for (const Refs& refs : {Refs{std::cref(one), std::cref(two)}, Refs{std::cref(two)}, Refs{}}) {
      std::vector<std::string> from_rows, while_merging;
      const TableRows merged = merge_rows(LearnKind::Freq, refs, current->rows);
      const std::string expected = format_learn_table(*current, merged, LearnKind::Freq, "g/freq", "token", &from_rows);
      EXPECT_EQ(format_merged_table(LearnKind::Freq, refs, *current, "g/freq", "token", &while_merging), expected);
      EXPECT_EQ(while_merging, from_rows);
    }
  }
}

}  // namespace
}  // namespace drel::sync
