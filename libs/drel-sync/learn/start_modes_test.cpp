/*
 * Runs each start mode against a simulated device and an in-memory store, then checks the
 * resulting state, the saved file, the log and the month files. The fixture keeps one device and
 * one store for a whole test, so a second start sees what the first one left. Lanes to claim are
 * published through the same store that the start reads.
 */
#include "drel-sync/learn/start_modes.h"

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-sync/learn/stats_months.h"
#include "drel-sync/learn/testing/learn_device.h"

namespace drel::sync {
namespace {

using testing::freq_table;
using testing::LearnDevice;
using testing::test_files_key;

class StartModes : public ::testing::Test {
 protected:
  // Log lines are gathered into `log`, the only sign that a claim turned into a fresh start.
  StartModes() : device("pc-a") {
    utils::set_stderr_sink_for_tests([this](std::string_view line) { log += line; });
  }
  // The sink holds a pointer to this fixture and must be taken out before `log` is destroyed.
  ~StartModes() override { utils::set_stderr_sink_for_tests({}); }

  std::expected<void, std::string> start(const LearnStart& mode) {
    return initialise_learn_state(device.context, device.core, device.state, mode, store, test_files_key());
  }
  std::string state_file() const {
    return utils::testing::read_text(learn_state_dir(device.context.state_dir, device.context.library) / "state.json");
  }
  // A failed parse is recorded and an empty contribution returned, so the test runs on to its
  // other checks. The group must be one that group_table_file knows, since its result is used
  // unchecked.
  Contribution contribution_of(const std::string& group) {
    auto parsed = parse_contribution(group_table_file(group)->kind, device.state.groups[group].contrib);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : Contribution{};
  }

  LearnDevice device;
  test::MemoryBackend store;
  std::string log;
};

// The table is written to show that neither mode looks at it: the state equals one in which only
// the library is set.
TEST_F(StartModes, FreshAndResetByMeSaveTheSameEmptyState) {
  device.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  ASSERT_TRUE(start(LearnStart::fresh()));
  const std::string fresh = state_file();
  ASSERT_TRUE(start(LearnStart::reset_by_me()));
  EXPECT_EQ(state_file(), fresh);
  LearnState expected;
  expected.library = device.context.library;
  EXPECT_EQ(device.state, expected);
}

TEST_F(StartModes, TheirTextForms) {
  EXPECT_EQ(learn_start_text(LearnStart::rejoin()), "Rejoin");
  EXPECT_EQ(learn_start_text(LearnStart::claim("pc-\"x", true)), "Claim { dev: \"pc-\\\"x\", old_counted: true }");
}

TEST_F(StartModes, ClaimingAnIdWithoutALane) {
  device.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  // Nothing was published for pc-z and old_counted is false, so the mode falls back to Fresh: a
  // log line, no groups, and no request to the core.
  ASSERT_TRUE(start(LearnStart::claim("pc-z", false)));
  EXPECT_NE(log.find("设备 pc-z 在远端没有学习数据，本机数据按首次加入计入"), std::string::npos);
  EXPECT_TRUE(device.state.groups.empty());
  EXPECT_TRUE(device.core.replaced_months.empty());

  // The same id with old_counted stays a claim. The local table becomes the group's base, while
  // its contribution is empty, so none of its rows count twice.
  ASSERT_TRUE(start(LearnStart::claim("pc-z", true)));
  ASSERT_TRUE(device.state.groups.contains("pinyin/freq"));
  EXPECT_FALSE(has_content(contribution_of("pinyin/freq")));
  EXPECT_EQ(device.state.groups["pinyin/freq"].base, device.table_text("pinyin/freq"));
  ASSERT_EQ(device.core.replaced_months.size(), 1u);
  EXPECT_EQ(utils::json::dump_compact(device.core.replaced_months[0]), R"({"months":{}})");
}

// The refusal comes after the old state file was removed and before the new one is saved, so no
// state may exist afterwards.
TEST_F(StartModes, ARefusedReplacementOfTheMonthsFailsTheClaim) {
  device.core.refuse_months = true;
  auto made = start(LearnStart::claim("pc-z", true));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "认领时替换本机统计失败: 不行");
  EXPECT_FALSE(learn_state_exists(device.context.state_dir, device.context.library));
}

// The id is checked before the store is listed, and the error reaches the caller with the
// user-facing prefix for local failures.
TEST_F(StartModes, AnInvalidClaimedIdIsRefused) {
  auto made = start(LearnStart::claim("-bad", false));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "本地文件处理失败：设备号不合法: -bad");
}

TEST_F(StartModes, ClaimingALaneTakesItsContributionsAndMergesItsMonths) {
  Contribution base = empty_contribution(LearnKind::Freq);
  // Base and delta hold different rows, so the combined contribution can only match if both files
  // were read.
  base.upserts[{"ni", "你"}] = Upsert{"ni", "你", Stamp{5, "pc-z"}, {"1"}, 3};
  Contribution delta = empty_contribution(LearnKind::Freq);
  delta.upserts[{"ta", "他"}] = Upsert{"ta", "他", Stamp{6, "pc-z"}, {"1"}, 2};
  const std::string base_text = format_contribution(base);
  std::map<std::string, utils::Bytes> lane{{"pinyin/freq.base", utils::to_bytes(base_text)},
                                           {"pinyin/freq.delta", utils::to_bytes(format_contribution(delta))},
                                           {"wubi/freq.delta", utils::to_bytes(format_contribution(delta))},
                                           {"stats/2024-05.toml", utils::to_bytes("[days]\n1 = 9\n2 = 7\n")}};
  auto index = publish_lane_index(store, test_files_key(), "pc-z", "owner-z", std::nullopt, lane, {});
  ASSERT_TRUE(index);
  const auto month = device.context.userdata_dir / "data" / "stats" / "2024-05.toml";
  std::filesystem::create_directories(month.parent_path());
  // Day 2 is in both months with different values, 5 here and 7 in the lane, to show which side
  // wins; days 1 and 3 are each in one month only.
  std::ofstream(month) << "# kept comment\n[days]\n2 = 5\n3 = 1\n";

  ASSERT_TRUE(start(LearnStart::claim("pc-z", false)));
  EXPECT_EQ(contribution_of("pinyin/freq"), combine_contributions(base, delta));
  // The last base must be the published base text alone, though the contribution above also
  // includes the delta.
  EXPECT_EQ(device.state.groups["pinyin/freq"].last_base, base_text);
  EXPECT_EQ(device.state.groups["pinyin/freq"].base_at, device.context.now);
  EXPECT_FALSE(device.state.groups.contains("wubi/freq"));  // a delta without its base is not used
  EXPECT_EQ(device.state.own_index, *index);
  EXPECT_EQ(device.state.device, "pc-z");
  EXPECT_EQ(device.state.owner_nonce, "owner-z");

  auto merged = parse_stats_month(utils::to_bytes(utils::testing::read_text(month)));
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["days"]["1"].value<std::int64_t>(), 9);
  EXPECT_EQ((*merged)["days"]["2"].value<std::int64_t>(), 5);
  EXPECT_EQ((*merged)["days"]["3"].value<std::int64_t>(), 1);
  EXPECT_TRUE(utils::testing::read_text(month).starts_with("# kept comment\n"));
}

// Traces the growth: 阿 goes from 3 to 5 and counts 2, 的 is new and counts its full 2, while 不,
// down from 5 to 3, and 从, now gone, leave neither an upsert nor a removal.
TEST_F(StartModes, RejoinCountsOnlyWhatGrewSinceThePreviousLibrary) {
  const std::string old_table = freq_table({{"a 阿", 3}, {"b 不", 5}, {"c 从", 1}});
  LearnContext previous_context = device.context;
  // Another library name under the same state directory is what makes this state the previous one
  // to be found.
  previous_context.library = "webdav\nhttp://store\nOLD-KEY";
  LearnState previous;
  previous.library = previous_context.library;
  // The old table goes into the group's base, the field that growth is measured from.
  previous.groups["pinyin/freq"] = GroupState{"", old_table, "", 0, {}};
  ASSERT_TRUE(save_learn_state(previous_context, previous));
  device.write_table("pinyin/freq", freq_table({{"a 阿", 5}, {"b 不", 3}, {"d 的", 2}}));
  device.write_table("wubi/freq", freq_table({{"e 额", 4}}));

  ASSERT_TRUE(start(LearnStart::rejoin()));
  Contribution seed = contribution_of("pinyin/freq");
  EXPECT_EQ(seed.epoch, Stamp{});
  EXPECT_TRUE(seed.removals.empty());
  ASSERT_EQ(seed.upserts.size(), 2u);
  EXPECT_EQ(seed.upserts[(RowKey{"a", "阿"})].count, 2u);
  EXPECT_EQ(seed.upserts[(RowKey{"a", "阿"})].stamp, Stamp{});
  EXPECT_EQ(seed.upserts[(RowKey{"d", "的"})].count, 2u);
  // The previous library has no wubi group, so its baseline is empty and the row counts in full.
  EXPECT_EQ(contribution_of("wubi/freq").upserts[(RowKey{"e", "额"})].count, 4u);
}

}  // namespace
}  // namespace drel::sync
