/*
 * Pins down how a group's stored texts become its lane files. Small hand-built contributions fix
 * the points at which the base is renewed, what the content switch changes and how an unreadable
 * text is reported. Two tests with seeded random contributions take the parsed comparison as the
 * reference and require the walk over the texts to agree with it; hand-written texts then show
 * where the walk declines and the parse takes over.
 */
#include "drel-sync/learn/lane_files.h"

#include <random>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

// Rows from two calls with the same gen are identical, so freq_with(3) against freq_with(2)
// differs in k2 alone.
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
  // An empty last_base means there is no base to compare with: the whole contribution becomes the
  // base, and new_base must be the stored text byte for byte.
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
  // The contribution starts as a copy of the base, so its delta is exactly the added rows. No case
  // trips both thresholds: three added rows come with a new base, and the old base comes with no
  // added rows.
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
      // An empty delta leaves the .delta name out of the map instead of giving an empty file.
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
  // Twenty new rows against two (4 × 20 > 2) and a base time of 0, far more than seven days back,
  // would each force a rebase with the switch on. With it off neither counts, and the new rows go
  // out in the delta.
  auto kept = group_lane_files("pinyin/freq", LearnKind::Freq, state_of(contrib, base, 0), false, kNow);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->new_base);
  EXPECT_EQ(names(*kept), (std::vector<std::string>{"pinyin/freq.base", "pinyin/freq.delta"}));

  // The base now holds a removal the contribution lacks. A delta carries entries of the
  // contribution, so it cannot withdraw that removal; a new base is needed even with the switch
  // off.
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

// The base walked from its text compares as the parsed base does: random contributions against
// random bases (entries kept, changed, dropped, removed, epochs moved); a base out of order is
// left to the parse, and a broken one gives the parse's error.
TEST(LaneFiles, ABaseWalkedFromItsTextComparesAsTheParsedBase) {
  // The fixed seed and plain remainder give the same draws with every standard library, so a
  // failing round reported by SCOPED_TRACE can be reproduced.
  std::mt19937 rng(11);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint64_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Contribution base = empty_contribution(LearnKind::Freq);
    Contribution contrib = empty_contribution(LearnKind::Freq);
    if (pick(4) == 0) base.epoch = Stamp{1 + pick(3), "d"};
    if (pick(4) == 0) contrib.epoch = Stamp{1 + pick(6), "d"};
    // Ten draws from twelve keys can repeat a key: a later draw then overwrites the row, and one
    // row can stand among both the upserts and the removals.
    for (int i = 0; i < 10; ++i) {
      const std::string key = "k" + std::to_string(pick(12));
      const RowKey row{key, "t"};
      const Upsert upsert{key, "t", Stamp{1 + pick(6), "d"}, {std::to_string(pick(2))}, 1 + pick(2)};
      const Removal removal{key, "t", Stamp{1 + pick(6), "d"}};
      if (pick(3) != 0) base.upserts[row] = upsert;
      if (pick(4) == 0) base.removals[row] = removal;
      // The contribution takes a row whether or not the base did, so a row can be equal on both
      // sides, changed, or present on one side alone.
      if (pick(2) == 0) contrib.upserts[row] = pick(3) == 0 ? Upsert{key, "t", Stamp{6, "d"}, {"1"}, 2} : upsert;
      if (pick(3) == 0) contrib.removals[row] = pick(2) == 0 ? Removal{key, "t", Stamp{6, "d"}} : removal;
    }
    const BaseComparison parsed = compare_with_base(contrib, base);
    auto walked = compare_with_base_text(contrib, format_contribution(base));
    // The outer result says that the text parsed, the inner optional that its order allowed the
    // walk. Text from format_contribution must pass both.
    ASSERT_TRUE(walked && *walked);
    EXPECT_EQ((*walked)->delta, parsed.delta);
    EXPECT_EQ((*walked)->agrees, parsed.agrees);
    EXPECT_EQ((*walked)->entries, parsed.entries);
    EXPECT_EQ((*walked)->epoch, parsed.epoch);
  }
  const std::string head = "#drel-learn 1 freq epoch=0\n";
  // k1 before k0 is readable but not ascending, so the call succeeds with an empty optional
  // instead of an error.
  auto unordered = compare_with_base_text(freq_with(2), head + "+\tk1\tt\t5:d\t1\t1\n+\tk0\tt\t5:d\t1\t1\n");
  ASSERT_TRUE(unordered);
  EXPECT_FALSE(*unordered);
  const std::string broken = head + "+\tk0\tt\tnot a stamp\t1\t1\n";
  auto error = compare_with_base_text(freq_with(2), broken);
  ASSERT_FALSE(error);
  EXPECT_EQ(log_text(error.error()), log_text(parse_contribution(LearnKind::Freq, broken).error()));
  GroupState state{format_contribution(freq_with(2)), "", broken, kNow, {}};
  auto files = group_lane_files("pinyin/freq", LearnKind::Freq, state, true, kNow);
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().find(log_text(error.error())), std::string::npos);
}

// A base stored out of the order it is written in still gives the lane files of its parse.
TEST(LaneFiles, ABaseOutOfOrderGivesTheFilesOfItsParse) {
  const Contribution contrib = freq_with(3);
  const std::string shuffled = "#drel-learn 1 freq epoch=0\n+\tk1\tt\t5:d\t1\t1\n+\tk0\tt\t5:d\t1\t1\n";
  GroupState state{format_contribution(contrib), "", shuffled, kNow, {}};
  auto base = parse_contribution(LearnKind::Freq, shuffled);
  ASSERT_TRUE(base);
  // With the switch off the base is never renewed: the delta shows what the comparison gave.
  auto files = group_lane_files("pinyin/freq", LearnKind::Freq, state, false, kNow);
  ASSERT_TRUE(files);
  const GroupLaneFiles expected = group_lane_files("pinyin/freq", state, contrib, &*base, false, kNow);
  EXPECT_EQ(files->files, expected.files);
  EXPECT_EQ(names(*files), (std::vector<std::string>{"pinyin/freq.base", "pinyin/freq.delta"}));
}

// The lane files walked from both texts are those of the parsed texts, thresholds and all.
TEST(LaneFiles, FilesWalkedFromBothTextsAreThoseOfTheParsedTexts) {
  std::mt19937 rng(23);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint64_t>(rng() % n); };
  auto random_contribution = [&](std::size_t rows) {
    Contribution c = empty_contribution(LearnKind::Freq);
    if (pick(4) == 0) c.epoch = Stamp{1 + pick(3), "d"};
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string key = "k" + std::to_string(pick(30));
      const std::string text = pick(5) == 0 ? std::string(200, 'x') + "字" : "字";
      // The map key is normalized while the entry keeps the raw text. The parsed side works from
      // these map keys and the walk sees the text alone, so both must arrive at the same rows.
      const RowKey row = normalize_row_key(LearnKind::Freq, key, text);
      if (pick(3) != 0) c.upserts[row] = Upsert{key, text, Stamp{1 + pick(6), "d"}, {std::to_string(pick(2))}, 1};
      if (pick(4) == 0) c.removals[row] = Removal{key, text, Stamp{1 + pick(6), "d"}};
    }
    return c;
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // A third of the rounds use at most two rows. Even zero rows must be walked: the formatted
    // text still has its head line, so it is not the empty text that the walk declines.
    const Contribution contrib = random_contribution(pick(3) == 0 ? pick(3) : pick(40));
    const Contribution base = random_contribution(pick(40));
    const bool no_base = pick(4) == 0;
    const bool switch_on = pick(4) != 0;
    // The base is either new or 604801 seconds old, one second past the limit.
    GroupState state{format_contribution(contrib),
                     "",
                     no_base ? "" : format_contribution(base),
                     kNow - pick(2) * (kMaxBaseAgeSeconds + 1),
                     {}};
    auto walked = group_lane_files_walked("pinyin/freq", LearnKind::Freq, state, switch_on, kNow);
    ASSERT_TRUE(walked);
    const GroupLaneFiles parsed =
        group_lane_files("pinyin/freq", state, contrib, no_base ? nullptr : &base, switch_on, kNow);
    EXPECT_EQ(walked->files, parsed.files);
    EXPECT_EQ(walked->new_base, parsed.new_base);
  }
  // Texts the walk does not take are left to the parse, which gives their files or their error.
  const std::string head = "#drel-learn 1 freq epoch=0\n";
  const std::string k0 = "+\tk0\tt\t5:d\t1\t1\n", k1 = "+\tk1\tt\t5:d\t1\t1\n";
  // The good k0 row uses up a base that holds k0 alone before the bad line is reached. The walk
  // must still read the contribution to its end before it hands out files.
  const std::string broken = head + k0 + "+\tk1\tt\tnot a stamp\t1\t1\n";
  const std::string broken_removal = head + k0 + "-\tk1\tt\tnot a stamp\n";
  struct Case {
    std::string contrib, last_base;
    bool parses;
  };
  const Case cases[] = {
      {head + k1 + k0, head + k0, true},       // the contribution out of order
      {head + k0 + k0 + k1, head + k0, true},  // a row twice
      {head + k0 + k1, head + k1 + k0, true},  // the base out of order
      {broken, head + k0, false},              // a line past the base's last row does not read
      {broken, "", false},
      {broken_removal, head + k0, false},
      {broken_removal, "", false},
      {"", head + k0, true},  // nothing recorded
  };
  // Both entry points get the same state: the walk must decline, and parses says whether the
  // parsing form then gives files or an error. A repeated row is declined too, since equal keys do
  // not ascend.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contrib + "|" + c.last_base);
    GroupState state{c.contrib, "", c.last_base, kNow, {}};
    EXPECT_FALSE(group_lane_files_walked("pinyin/freq", LearnKind::Freq, state, true, kNow));
    auto files = group_lane_files("pinyin/freq", LearnKind::Freq, state, true, kNow);
    EXPECT_EQ(files.has_value(), c.parses);
  }
}

}  // namespace
}  // namespace drel::sync
