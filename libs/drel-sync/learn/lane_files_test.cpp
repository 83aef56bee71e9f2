#include "drel-sync/learn/lane_files.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

Contribution freq_with(std::size_t upserts, std::uint64_t gen = 5) {
  Contribution c = empty_contribution(LearnKind::Freq);
  for (std::size_t i = 0; i < upserts; ++i) {
    std::string key = "k" + std::to_string(i);
    c.upserts[{key, "t"}] = Upsert{key, "t", Stamp{gen, "d"}, {"1"}, 1};
  }
  return c;
}

GroupState state_of(const Contribution& contrib, const Contribution& base, std::uint64_t base_at = kNow) {
  return GroupState{format_contribution(contrib), "", format_contribution(base), base_at, {}};
}

std::vector<std::string> names(const GroupLaneFiles& files) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files.files) out.push_back(name);
  return out;
}

TEST(LaneFiles, NothingLearnedGivesNoFileAndAFirstContributionIsTheBase) {
  auto none = group_lane_files("pinyin/freq", LearnKind::Freq, GroupState{}, true, kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files.empty());
  GroupState first{format_contribution(freq_with(1)), "", "", 0, {}};
  auto files = group_lane_files("pinyin/freq", LearnKind::Freq, first, true, kNow);
  ASSERT_TRUE(files);
  EXPECT_EQ(names(*files), (std::vector<std::string>{"pinyin/freq.base"}));
  EXPECT_EQ(files->new_base, first.contrib);
  auto off = group_lane_files("pinyin/freq", LearnKind::Freq, first, false, kNow);
  EXPECT_TRUE(off->files.empty());
}

TEST(LaneFiles, RebaseThresholds) {
  struct Case {
    std::size_t delta_entries;
    std::uint64_t base_at;
    bool rebased;
  };
  const Case cases[] = {
      {2, kNow, false},                                  // 4 × 2 = 8 ≤ 10
      {3, kNow, true},                                   // 12 > 10
      {0, kNow - 604800, false},                         // exactly seven days
      {0, kNow - 604801, true},  {0, kNow + 50, false},  // a base from the future counts as new
  };
  for (const Case& c : cases) {
    Contribution base = freq_with(10);
    Contribution contrib = base;
    for (std::size_t i = 0; i < c.delta_entries; ++i) {
      std::string key = "n" + std::to_string(i);
      contrib.upserts[{key, "t"}] = Upsert{key, "t", Stamp{6, "d"}, {"1"}, 1};
    }
    auto files = group_lane_files("pinyin/freq", LearnKind::Freq, state_of(contrib, base, c.base_at), true, kNow);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->new_base.has_value(), c.rebased) << c.delta_entries << " " << c.base_at;
    if (!c.rebased) {
      const bool has_delta = c.delta_entries != 0;
      EXPECT_EQ(files->files.contains("pinyin/freq.delta"), has_delta);
    }
  }
}

TEST(LaneFiles, WithTheSwitchOffABaseThatStillAgreesIsKeptButADroppedRemovalRebases) {
  Contribution base = freq_with(2);
  Contribution contrib = base;
  for (int i = 0; i < 20; ++i) {
    std::string key = "n" + std::to_string(i);
    contrib.upserts[{key, "t"}] = Upsert{key, "t", Stamp{6, "d"}, {"1"}, 1};
  }
  auto kept = group_lane_files("pinyin/freq", LearnKind::Freq, state_of(contrib, base, 0), false, kNow);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->new_base);
  EXPECT_EQ(names(*kept), (std::vector<std::string>{"pinyin/freq.base", "pinyin/freq.delta"}));

  base.removals[{"gone", "t"}] = Removal{"gone", "t", Stamp{4, "d"}};
  auto rebased = group_lane_files("pinyin/freq", LearnKind::Freq, state_of(contrib, base, 0), false, kNow);
  ASSERT_TRUE(rebased);
  EXPECT_TRUE(rebased->new_base);
}

TEST(LaneFiles, ABrokenContributionIsReported) {
  GroupState broken{"nonsense", "", "", 0, {}};
  auto files = group_lane_files("pinyin/freq", LearnKind::Freq, broken, true, kNow);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().starts_with("本机贡献损坏: ")) << files.error();
}

}  // namespace
}  // namespace drel::sync
