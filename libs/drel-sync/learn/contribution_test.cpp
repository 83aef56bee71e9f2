#include "drel-sync/learn/contribution.h"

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

}  // namespace
}  // namespace drel::sync
