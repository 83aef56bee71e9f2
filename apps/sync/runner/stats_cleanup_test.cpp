// Other machines' typing statistics leave the user folder when statistics sync is off: at
// start, and when new settings switch it off.
#include <fstream>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"
#include "sync/main_loop/settings_change.h"
#include "sync/runner/runner.h"
#include "sync/runner/runner_start.h"
#include "sync/runner/testing/test_runner.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;

ipc::SyncSettings with_stats(bool stats) {
  ipc::SyncSettings settings;
  settings.content.stats = stats;
  settings.mode = ipc::SyncMode::Realtime;  // no change scan outlives the test
  return settings;
}

// A user folder holding this device's month and a copy of another machine's.
struct UserFolder {
  UserFolder() {
    fs::create_directories(copies / "tablet");
    std::ofstream(copies / "tablet" / "2024-05.toml") << "[days]\n1 = 3\n";
    std::ofstream(own) << "[days]\n1 = 9\n";
  }
  utils::testing::TempFolder folder;
  fs::path user = folder / "user";
  fs::path copies = user / "data" / "stats" / "devices";
  fs::path own = user / "data" / "stats" / "2024-05.toml";
};

std::unique_ptr<Runner> start_runner(const UserFolder& u, bool stats, testing::RecordingCoreLink& core) {
  RunnerConfig config;
  config.user_dir = u.user;
  config.state_dir = u.folder / "state";
  config.settings = with_stats(stats);
  config.watch_user_dir = false;
  config.core = std::shared_ptr<CoreLink>(&core, [](CoreLink*) {});
  auto [events, ignored] = utils::make_channel<RunnerEvent>();
  return runner_new(std::move(config), std::move(events), std::chrono::steady_clock::now());
}

TEST(StatsCleanup, AtStartOnlyWithStatisticsOff) {
  for (bool stats : {true, false}) {
    UserFolder u;
    testing::RecordingCoreLink core;
    auto runner = start_runner(u, stats, core);
    EXPECT_EQ(fs::exists(u.copies), stats) << stats;
    EXPECT_TRUE(fs::exists(u.own)) << stats;
  }
}

TEST(StatsCleanup, NewSettingsRemoveTheCopiesOnlyWhenTheySwitchStatisticsOff) {
  struct Case {
    bool before, after;
    bool copies_stay;
  };
  for (const Case c : {Case{true, false, false}, Case{true, true, true}}) {
    UserFolder u;
    testing::RecordingCoreLink core;
    auto runner = start_runner(u, c.before, core);
    ipc::SyncSettings changed = with_stats(c.after);
    changed.interval_min = runner->settings.interval_min + 1;  // a change either way
    on_settings_frame(*runner, changed);
    EXPECT_EQ(fs::exists(u.copies), c.copies_stay) << c.before << c.after;
    EXPECT_TRUE(fs::exists(u.own));
  }
}

}  // namespace
}  // namespace drel::sync_service
