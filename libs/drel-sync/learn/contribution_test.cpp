#include "drel-sync/learn/contribution.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

std::string error_of(LearnKind kind, std::string_view text) {
  auto parsed = parse_contribution(kind, text);
  return parsed ? std::string("parsed") : log_text(parsed.error());
}

TEST(Contribution, RoundTripsATempContribution) {
  Contribution c = empty_contribution(LearnKind::Temp);
  c.epoch = Stamp{3, "pc-1"};
  c.upserts[normalize_row_key(LearnKind::Temp, "ni hao", "你好")] =
      Upsert{"ni hao", "你好", {7, "pc-1"}, {"5", "1700"}, 12};
  c.removals[RowKey{"zai", "在"}] = Removal{"zai", "在", {9, "pc-2:x"}};
  const std::string text = format_contribution(c);
  EXPECT_EQ(text,
            "#drel-learn 1 temp epoch=3:pc-1\n"
            "+\tni hao\t你好\t7:pc-1\t12\t5\t1700\n"
            "-\tzai\t在\t9:pc-2:x\n");
  auto back = parse_contribution(LearnKind::Temp, text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(Contribution, EmptyContributionAndHeaderOnly) {
  EXPECT_EQ(format_contribution(empty_contribution(LearnKind::Freq)), "#drel-learn 1 freq epoch=0\n");
  for (std::string_view text :
       {"#drel-learn 1 freq epoch=0", "#drel-learn 1 freq epoch=0\n", "#drel-learn 1 freq epoch=0\r\n"}) {
    auto parsed = parse_contribution(LearnKind::Freq, text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, empty_contribution(LearnKind::Freq));
  }
}

TEST(Contribution, HeaderAndVersionErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"#drel-learn  1 freq epoch=0\n", "贡献文件格式错误：缺少文件头"},
      {"#drel-learn 1 freq epoch=0 \n", "贡献文件格式错误：缺少文件头"},
      {"drel-learn 1 freq epoch=0\n", "贡献文件格式错误：缺少文件头"},
      {"", "贡献文件格式错误：缺少文件头"},
      {"#drel-learn 0 freq epoch=0\n", "parsed"},
      {"#drel-learn +1 freq epoch=0\n", "parsed"},
      {"#drel-learn 2 freq epoch=0\n", "贡献文件版本高于本程序支持"},
      {"#drel-learn 4294967295 freq epoch=0\n", "贡献文件版本高于本程序支持"},
      {"#drel-learn 4294967296 freq epoch=0\n", "贡献文件格式错误：版本号无效"},
      {"#drel-learn -1 freq epoch=0\n", "贡献文件格式错误：版本号无效"},
      {"#drel-learn v1 freq epoch=0\n", "贡献文件格式错误：版本号无效"},
      {"#drel-learn 1 temp epoch=0\n", "贡献文件格式错误：种类不符：temp"},
      {"#drel-learn 1 freq epoch:0\n", "贡献文件格式错误：epoch 无效"},
      {"#drel-learn 1 freq epoch=5:\n", "贡献文件格式错误：epoch 无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(LearnKind::Freq, c.text), c.error) << c.text;
}

TEST(Contribution, Stamps) {
  EXPECT_EQ(parse_stamp("0"), Stamp{});
  EXPECT_EQ(parse_stamp("0:pc"), (Stamp{0, "pc"}));
  EXPECT_EQ(parse_stamp("+5:pc"), (Stamp{5, "pc"}));
  EXPECT_EQ(parse_stamp("5:a:b"), (Stamp{5, "a:b"}));
  EXPECT_EQ(parse_stamp("18446744073709551615:x"), (Stamp{18446744073709551615ull, "x"}));
  for (std::string_view bad : {"5:", ":pc", "-5:pc", "18446744073709551616:pc", "1", "+:x", "5", "a:b", ""}) {
    EXPECT_EQ(parse_stamp(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(stamp_text(Stamp{0, "pc"}), "0:pc");
  EXPECT_EQ(stamp_text(Stamp{}), "0");
  EXPECT_LT((Stamp{5, "a"}), (Stamp{5, "ab"}));
  EXPECT_LT((Stamp{5, "z"}), (Stamp{6, ""}));
}

TEST(Contribution, LineErrorsCountEveryLine) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"+\tni\t你\t1:a\t3\t9\n\n*\tx\n", "贡献文件格式错误：第 4 行类型未知"},
      {" \n", "贡献文件格式错误：第 2 行类型未知"},
      {"+\tni\t你\t1:a\t3\n", "贡献文件格式错误：第 2 行列数不符"},
      {"-\tni\t你\t1:a\t3\n", "贡献文件格式错误：第 2 行列数不符"},
      {"-\tni\t你\tx\n", "贡献文件格式错误：第 2 行世代无效"},
      {"+\tni\t你\t1:a\t 3\t9\n", "贡献文件格式错误：第 2 行计数无效"},
      {"+\tni\t你\t1:a\t\t9\n", "贡献文件格式错误：第 2 行计数无效"},
      {"+\tni\t你\t1:a\t-1\t9\n", "贡献文件格式错误：第 2 行计数无效"},
      {"+\tni\t你\t1:a\t18446744073709551616\t9\n", "贡献文件格式错误：第 2 行计数无效"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(LearnKind::Freq, "#drel-learn 1 freq epoch=0\n" + std::string(c.body)), c.error) << c.body;
  }
}

TEST(Contribution, LaterLinesReplaceEarlierOnesOfTheSameRow) {
  auto parsed = parse_contribution(LearnKind::Temp,
                                   "#drel-learn 1 temp epoch=0\r\n"
                                   "+\tni hao\t你好\t1:a\t+3\t1\t2\r\n"
                                   "+\tnihao\t你好\t2:a\t18446744073709551615\t4\t5\r\n"
                                   "-\tni hao\t你好\t3:a\r\n");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->upserts.size(), 1u);
  const Upsert& u = parsed->upserts.at(RowKey{"nihao", "你好"});
  EXPECT_EQ(u.key, "nihao");
  EXPECT_EQ(u.count, 18446744073709551615ull);
  EXPECT_EQ(u.extras, (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(parsed->removals.at(RowKey{"nihao", "你好"}).stamp, (Stamp{3, "a"}));
}

// A last field read with a CR still on it would be written back without that CR's line end
// and read differently on the next device: what is read must write back the same.
TEST(Contribution, ALastFieldKeepsNoTrailingCr) {
  struct Case {
    std::string text;
    Stamp epoch;
  } cases[] = {
      {"#drel-learn 1 temp epoch=1:a\r\r\n", Stamp{1, "a"}},
      {"#drel-learn 1 temp epoch=1:a\r\r", Stamp{1, "a"}},
      {"#drel-learn 1 temp epoch=0\n+\tk\tt\t2:b\t3\tx\ty\r\r\n-\tr\ts\t4:c\r\r\r\n", Stamp{}},
  };
  for (const auto& c : cases) {
    auto read = parse_contribution(LearnKind::Temp, c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->epoch, c.epoch);
    for (const auto& [id, upsert] : read->upserts) EXPECT_EQ(upsert.extras.back(), "y");
    for (const auto& [id, removal] : read->removals) EXPECT_EQ(removal.stamp, (Stamp{4, "c"}));
    const std::string written = format_contribution(*read);
    auto again = parse_contribution(LearnKind::Temp, written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(*again, *read) << c.text;
    EXPECT_EQ(format_contribution(*again), written);
  }
}

// The whole contribution with its entries of `rows` replaced by those of `entries`, formatted.
std::string replaced_whole(Contribution whole, const std::set<RowKey>& rows, const Contribution& entries) {
  for (const RowKey& row : rows) {
    whole.upserts.erase(row);
    whole.removals.erase(row);
  }
  for (const auto& [row, upsert] : entries.upserts) whole.upserts.insert_or_assign(row, upsert);
  for (const auto& [row, removal] : entries.removals) whole.removals.insert_or_assign(row, removal);
  return format_contribution(whole);
}

TEST(ContributionRowsReplaced, WriteWhatTheWholeContributionWouldGive) {
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // Keys with spaces (normalised away for freq), non-ASCII texts and a long field.
  auto key_of = [](std::uint32_t i) { return (i % 3 == 0 ? "n i" : "ni") + std::to_string(i); };
  auto text_of = [](std::uint32_t i) { return i % 5 == 0 ? std::string(300, 'x') + "字" : "你" + std::to_string(i); };
  for (int round = 0; round < 300; ++round) {
    Contribution whole = empty_contribution(LearnKind::Freq);
    if (pick(3) == 0) whole.epoch = Stamp{5, "pc"};
    std::set<RowKey> rows;
    Contribution entries = empty_contribution(LearnKind::Freq);
    entries.epoch = whole.epoch;
    const std::uint32_t size = pick(4) == 0 ? 0 : 1 + pick(round < 10 ? 3 : 40);
    for (std::uint32_t i = 0; i < size; ++i) {
      const RowKey row = normalize_row_key(LearnKind::Freq, key_of(i), text_of(i));
      const Stamp stamp{6 + pick(3), pick(2) ? "pc" : "ph"};
      const std::uint32_t held = pick(4);
      if (held == 1 || held == 3) whole.upserts[row] = Upsert{key_of(i), text_of(i), stamp, {"1"}, pick(9)};
      if (held == 2 || held == 3) whole.removals[row] = Removal{key_of(i), text_of(i), stamp};
      if (pick(3) != 0) continue;
      rows.insert(row);
      const std::uint32_t now = pick(4);
      if (now == 1 || now == 3) entries.upserts[row] = Upsert{key_of(i), text_of(i), {9, "pc"}, {"2"}, pick(9)};
      if (now == 2 || now == 3) entries.removals[row] = Removal{key_of(i), text_of(i), {9, "pc"}};
    }
    const std::string text = format_contribution(whole);
    auto replaced = replace_contribution_rows(LearnKind::Freq, text, rows, entries);
    ASSERT_TRUE(replaced) << text;
    EXPECT_EQ(*replaced, replaced_whole(whole, rows, entries)) << text;
  }
}

TEST(ContributionRowsReplaced, ATextNotAsWrittenHereIsLeftToTheWholeParse) {
  const std::string head = "#drel-learn 1 freq epoch=5:pc\n";
  const std::string a = "+\ta\t阿\t6:pc\t1\t0\n";
  const std::string b = "+\tb\t波\t6:pc\t1\t0\n";
  const std::string gone = "-\tc\t次\t6:pc\n";
  Contribution entries = empty_contribution(LearnKind::Freq);
  entries.epoch = Stamp{5, "pc"};
  const std::set<RowKey> rows{RowKey{"a", "阿"}};
  ASSERT_TRUE(replace_contribution_rows(LearnKind::Freq, head + a + b + gone, rows, entries));
  const std::string cases[] = {
      head + b + a,                             // out of order
      head + a + a + b,                         // a row twice
      head + gone + a,                          // a removal before an upsert
      head + "+\ta\t阿\t4:pc\t1\t0\n" + b,      // older than the epoch
      head + "+\ta\t阿\t6:pc\t01\t0\n",         // a count not written so
      head + "\n" + a,                          // a blank line
      "#drel-learn 1 freq epoch=5:pc\r\n" + a,  // CR LF
      "#drel-learn 0 freq epoch=5:pc\n" + a,    // an older version
      "#drel-learn 1 freq epoch=4:pc\n" + a,    // another epoch
      head + "+\ta\t阿\t6:pc\t1\t0",            // no last line end
      head + "+\ta\t阿\tbad\t1\t0\n",           // does not parse
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(replace_contribution_rows(LearnKind::Freq, text, rows, entries)) << text;
  }
  EXPECT_FALSE(replace_contribution_rows(LearnKind::Temp, head + a, rows, entries));
}

}  // namespace
}  // namespace drel::sync
