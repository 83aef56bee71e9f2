#include "drel-sync/learn/stats_months.h"

#include <gtest/gtest.h>

#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-utils/log.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

using utils::testing::all_entries;
using utils::testing::read_text;
using utils::testing::TempFolder;

TEST(StatsMonths, MonthFileNames) {
  for (std::string_view name : {"2024-05.toml", "2024-13.toml", "0000-00.toml"})
    EXPECT_TRUE(is_month_file_name(name)) << name;
  for (std::string_view name :
       {"2024-5.toml", "2024-05.TOML", "2024-05.toml.bak", "2024_05.toml", "20a4-05.toml", "devices"}) {
    EXPECT_FALSE(is_month_file_name(name)) << name;
  }
}

TEST(StatsMonths, OwnMonthsForPublication) {
  TempFolder folder;
  EXPECT_TRUE(list_stats_months(folder.path())->empty());
  folder.put("data/stats/2024-05.toml", "a = 1\n");
  folder.put("data/stats/2024-06.toml", "\xFF not parsed");
  folder.put("data/stats/notes.txt", "x");
  folder.put("data/stats/devices/pc-2/2024-05.toml", "peer");
  auto months = list_stats_months(folder.path());
  ASSERT_TRUE(months);
  EXPECT_EQ(months->size(), 2u);
  EXPECT_EQ(utils::as_text(months->at("stats/2024-05.toml")), "a = 1\n");
  std::filesystem::create_directories(folder.path() / "data/stats/2024-07.toml");
  auto failed = list_stats_months(folder.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("读取 ")) << failed.error();
}

class PeerStats : public ::testing::Test {
 protected:
  PeerStats() {
    context.userdata_dir = folder.path() / "user";
    context.state_dir = folder.path() / "state";
    context.library = "lib\nkey";
    dir = learn_state_dir(context.state_dir, context.library);
    utils::set_stderr_sink_for_tests([this](std::string_view line) { log += line; });
  }
  ~PeerStats() override { utils::set_stderr_sink_for_tests({}); }

  void mirror_month(const std::string& peer, std::uint64_t gen, const std::string& month, const std::string& text) {
    auto path = peer_mirror_dir(dir, peer, gen) / "stats" / month;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::filesystem::path copies() const { return context.userdata_dir / "data/stats/devices"; }

  TempFolder folder;
  LearnContext context;
  std::filesystem::path dir;
  LearnState state;
  std::vector<std::string> warnings;
  std::string log;
};

TEST_F(PeerStats, CopiesFollowTheCurrentMirrors) {
  mirror_month("pc-2", 1, "2024-04.toml", "april");
  mirror_month("pc-2", 1, "2024-05.toml", "may");
  state.peer_seen = {{"pc-2", 1}};
  EXPECT_EQ(write_peer_stats(context, state, warnings), 2u);
  EXPECT_EQ(read_text(copies() / "pc-2/2024-05.toml"), "may");

  // The newest mirror holds only May, unchanged: nothing written, April removed.
  mirror_month("pc-2", 2, "2024-05.toml", "may");
  state.peer_seen = {{"pc-2", 2}};
  EXPECT_EQ(write_peer_stats(context, state, warnings), 0u);
  EXPECT_EQ(all_entries(copies()), (std::vector<std::string>{"pc-2", "pc-2/2024-05.toml"}));

  // One byte different: rewritten and counted.
  mirror_month("pc-2", 3, "2024-05.toml", "mAy");
  state.peer_seen = {{"pc-2", 3}};
  EXPECT_EQ(write_peer_stats(context, state, warnings), 1u);
  EXPECT_EQ(read_text(copies() / "pc-2/2024-05.toml"), "mAy");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(PeerStats, StrangersAndEmptyPeersLoseTheirFolders) {
  folder.put("user/data/stats/devices/old-peer/2024-01.toml", "x");
  folder.put("user/data/stats/devices/pc-2/2023-01.toml", "x");
  folder.put("user/data/stats/devices/BAD/2023-01.toml", "x");
  state.peer_seen = {{"pc-2", 4}, {"BAD", 1}};  // pc-2's mirror has no stats folder
  EXPECT_EQ(write_peer_stats(context, state, warnings), 0u);
  // An id that breaks the rule is left alone while the state names it.
  EXPECT_EQ(all_entries(copies()), (std::vector<std::string>{"BAD", "BAD/2023-01.toml"}));
}

TEST_F(PeerStats, SwitchedOffRemovesEveryCopy) {
  context.content.stats = false;
  EXPECT_EQ(write_peer_stats(context, state, warnings), 0u);
  EXPECT_EQ(log, "");
  folder.put("user/data/stats/devices/pc-2/2024-01.toml", "x");
  folder.put("user/data/stats/2024-01.toml", "own");
  EXPECT_EQ(write_peer_stats(context, state, warnings), 0u);
  EXPECT_FALSE(std::filesystem::exists(copies()));
  EXPECT_TRUE(std::filesystem::exists(context.userdata_dir / "data/stats/2024-01.toml"));
  EXPECT_NE(log.find("打字统计已关闭，删除本地的他机统计"), std::string::npos);
}

TEST(StatsMonths, ParseMonth) {
  auto ok = parse_stats_month(utils::as_bytes("[days]\n\"01\" = 3\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(parse_stats_month(utils::as_bytes("\xFF")), std::unexpected(std::string("不是 UTF-8")));
  auto bad = parse_stats_month(utils::as_bytes("a = 1\nb = = 2\n"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("TOML parse error at line 2, column ")) << bad.error();
  EXPECT_NE(bad.error().find("2 | b = = 2\n"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("^"), std::string::npos);
}

// Months come from peers: the TOML reader must never see a text it cannot handle soundly.
TEST(StatsMonths, ParseMonthRefusesWhatTheTomlReaderCannotHandle) {
  std::string dotted = "a";
  while (dotted.size() < 40 * 1024) dotted += ".a";
  struct Case {
    std::string text;
    std::string starts;
    std::string cause;
  } cases[] = {
      {"[days]\n\"01\" = 3\n\xC3\xA9 = 1\n", "TOML parse error at line 3, column 1\n",
       "字符串和注释之外不能有非 ASCII 字符"},
      {"a\xC3\xA9 = 1\n", "TOML parse error at line 1, column 2\n", "字符串和注释之外不能有非 ASCII 字符"},
      {"[" + dotted + "]\n", "TOML parse error at line 1, column ", "TOML 嵌套超过 128 层"},
      {"a = " + std::string(40 * 1024, '[') + "\n", "TOML parse error at line 1, column ", "TOML 嵌套超过 128 层"},
  };
  for (const auto& c : cases) {
    auto month = parse_stats_month(utils::as_bytes(c.text));
    ASSERT_FALSE(month) << c.cause;
    EXPECT_TRUE(month.error().starts_with(c.starts)) << month.error().substr(0, 200);
    EXPECT_TRUE(month.error().ends_with(c.cause)) << month.error().substr(0, 200);
  }
  auto large = parse_stats_month(utils::as_bytes("# " + std::string(1024 * 1024, 'x') + "\n"));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "TOML 文本超过 1048576 字节");
}

}  // namespace
}  // namespace drel::sync
