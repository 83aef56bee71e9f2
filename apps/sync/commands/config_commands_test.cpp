/*
 * Runs the usage-refresh and clear-config commands through a fixture that gives them a runner, a
 * state folder and a secret store. The usage tests meet the command's conditions one at a time and
 * compare the replies. The clearing tests start from a fully set-up device, run the command, and
 * then look at the files on disk, the runner's memory and the log. Replies are compared with their
 * full text, or by prefix where a system message follows, so a changed wording fails here.
 */
#include "sync/commands/config_commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "drel-sync/errors/testing/print_errors.h"
#include "drel-utils/testing/expected.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/runner/state_and_clock.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::error;
using testing::LogCapture;
using utils::json::Value;

// The parent folders come first because an ofstream does not create them and would fail silently.
// The temporary stream closes at the end of its statement, so the file is complete when the
// function returns.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each step meets the condition just reported, so the next reply shows which check follows it.
TEST(RefreshUsage, ReportsWhatIsMissingInOrder) {
  CommandFixture f;
  Runner& r = f.runner();
  r.settings.enabled = false;
  EXPECT_EQ(f.run(handle_refresh_usage), error("同步未启用或尚未配置存储后端"));
  r.settings.enabled = true;
  EXPECT_EQ(f.run(handle_refresh_usage), error("本机尚未加入加密同步"));
  f.with_key();
  EXPECT_EQ(f.run(handle_refresh_usage), error("尚未保存存储凭据"));
  // The credentials are still missing here, yet the reply changes to the missing backend, which
  // shows that the backend is checked before them.
  r.settings.backend.reset();
  EXPECT_EQ(f.run(handle_refresh_usage), error("尚未配置存储后端"));
  EXPECT_FALSE(r.usage.running);
}

TEST(RefreshUsage, ASecondRequestWhileCountingIsBusy) {
  CommandFixture f;
  f.with_key();
  f.with_password();
  EXPECT_EQ(f.run(handle_refresh_usage), (Value{{"queued", true}}));
  EXPECT_TRUE(f.runner().usage.running);
  // The first count has not been taken in yet, so a second request is answered busy and starts
  // nothing.
  EXPECT_EQ(f.run(handle_refresh_usage), (Value{{"queued", false}, {"busy", true}}));
  EXPECT_TRUE(f.await_usage_report());
}

// Puts something into each place the clearing tests look at: settings file, secret store, state
// folder and runner memory. With a state folder of its own, only the `learn` part of this is
// expected to outlive a confirmed clearing.
class Configured : public CommandFixture {
 public:
  Configured() {
    with_key();
    with_password();
    runner().config.settings_file = test_runner().root() / "settings.toml";
    write(runner().config.settings_file, "enabled = true\n");
    EXPECT_HAS_VALUE(secret_store().save_secret_bytes(utils::as_bytes("{}")));
    write(state_dir() / "state.json", "{}");
    write(state_dir() / "usage.json", "{}");
    write(state_dir() / "other" / "x", "x");
    write(state_dir() / "learn" / "abc" / "state.json", "{}");
    // The reset has to undo these three values, and RemovesEverythingButTheLearningData checks
    // each of them.
    runner().sync_state.identity_confirmed = true;
    runner().conflict_paths = {"a.conflict-x-2024-01-01.txt"};
    runner().usage.error = "e";
  }
  fs::path state_dir() { return runner().config.state_dir; }
};

TEST(ClearConfig, WithoutConfirmationNothingChanges) {
  Configured f;
  // Only the JSON boolean true confirms. No arguments, the string "true" and false all get the
  // same refusal.
  for (Value args : {Value(nullptr), Value{{"confirm", "true"}}, Value{{"confirm", false}}}) {
    EXPECT_EQ(f.run(handle_clear_config, args),
              error("清除同步配置会删掉本机的存储密码与同步密钥，须明确确认（confirm=true）"));
  }
  EXPECT_TRUE(fs::exists(f.state_dir() / "state.json"));
  EXPECT_TRUE(fs::exists(f.runner().config.settings_file));
  EXPECT_TRUE(f.runner().secrets.dek);
  EXPECT_TRUE(f.secret_store().load_secret_bytes().value().has_value());
}

TEST(ClearConfig, RemovesEverythingButTheLearningData) {
  Configured f;
  const std::string old_id = f.runner().sync_state.device;
  // Requests made for the old configuration do not outlive it.
  f.runner().schedule.requests.manual = true;
  f.runner().schedule.requests.automatic = true;
  f.runner().schedule.requests.mass_delete_confirmed = true;
  f.runner().schedule.requests.clear_halt = true;
  LogCapture log;
  EXPECT_EQ(f.run(handle_clear_config, Value{{"confirm", true}}), (Value{{"ok", true}}));
  EXPECT_FALSE(fs::exists(f.runner().config.settings_file));
  EXPECT_FALSE(f.secret_store().load_secret_bytes().value().has_value());
  EXPECT_FALSE(fs::exists(f.state_dir() / "state.json"));
  EXPECT_FALSE(fs::exists(f.state_dir() / "usage.json"));
  EXPECT_FALSE(fs::exists(f.state_dir() / "other"));
  // This file has the same name as the removed state.json at the top, so it is the folder that
  // protects it, not the name.
  EXPECT_TRUE(fs::exists(f.state_dir() / "learn" / "abc" / "state.json"));

  const Runner& r = f.runner();
  EXPECT_EQ(r.settings, ipc::SyncSettings{});
  EXPECT_EQ(r.secrets, Secrets{});
  EXPECT_FALSE(r.sync_state.identity_confirmed);
  // A reset device is in a group of its own, so its group id equals its device id.
  EXPECT_EQ(r.sync_state.group, r.sync_state.device);
  EXPECT_TRUE(r.conflict_paths.empty());
  EXPECT_FALSE(r.usage.error);
  EXPECT_FALSE(r.schedule.requests.manual || r.schedule.requests.automatic ||
               r.schedule.requests.mass_delete_confirmed || r.schedule.requests.clear_halt);
  EXPECT_TRUE(r.state_save_blocked);
  // The expected text starts after the time of day, which differs from run to run.
  EXPECT_TRUE(log.has(" UTC [sync] 已清除本机同步配置\n")) << log.text;

  // A save that comes after the clearing must do nothing while saving is blocked, or the deleted
  // state file would come back.
  save_sync_state(f.runner());
  EXPECT_FALSE(fs::exists(f.state_dir() / "state.json"));
}

// The state folder cannot simply be removed as a whole here: clearing has to step around the user
// folder and still delete the service's files beside it.
TEST(ClearConfig, NeverDeletesTheUserFolderInsideTheStateFolder) {
  Configured f;
  // A user folder kept below the state folder, reached directly and through a link.
  const fs::path inside = f.state_dir() / "userdata";
  write(inside / "my.dict.yaml", "words");
  f.runner().config.user_dir = inside;
  fs::create_directory_symlink(inside, f.state_dir() / "shortcut");
  EXPECT_EQ(f.run(handle_clear_config, Value{{"confirm", true}}), (Value{{"ok", true}}));
  EXPECT_TRUE(fs::exists(inside / "my.dict.yaml"));
  // symlink_status asks about the link itself, while exists on the plain path would follow the
  // link and report on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.state_dir() / "shortcut")));  // the link alone goes
  EXPECT_FALSE(fs::exists(f.state_dir() / "state.json"));
}

// With both folders being one, the service's files have to be picked out by name. That is why
// `other/x`, which goes when the state folder is separate, stays here.
TEST(ClearConfig, AStateFolderThatIsTheUserFolderKeepsTheUsersFiles) {
  Configured f;
  f.runner().config.user_dir = f.state_dir();
  write(f.state_dir() / "my.dict.yaml", "words");
  // The user's files that only begin like the service's copies and temporaries stay; the
  // service's own go.
  const std::vector<std::string> users = {"secrets.bin.bad.txt", "secrets.bin.bad.1.txt", ".state.json.swp",
                                          ".hashes.bin.orig", ".drel-round-notes"};
  // The whole name has to match: secrets.bin.bad.2 goes while secrets.bin.bad.1.txt stays, and
  // .drel-round- followed by hexadecimal digits and .tmp goes while .drel-round-notes stays.
  const std::vector<std::string> own = {"secrets.bin.bad", "secrets.bin.bad.2", ".state.json.4321-0123456789ab.tmp",
                                        ".drel-round-00112233445566778899aabb.tmp"};
  for (const std::string& name : users) write(f.state_dir() / name, "mine");
  for (const std::string& name : own) write(f.state_dir() / name, "service");
  EXPECT_EQ(f.run(handle_clear_config, Value{{"confirm", true}}), (Value{{"ok", true}}));
  for (const std::string& name : users) EXPECT_TRUE(fs::exists(f.state_dir() / name)) << name;
  for (const std::string& name : own) EXPECT_FALSE(fs::exists(f.state_dir() / name)) << name;
  EXPECT_TRUE(fs::exists(f.state_dir() / "my.dict.yaml"));
  EXPECT_TRUE(fs::exists(f.state_dir() / "other" / "x"));
  EXPECT_TRUE(fs::exists(f.state_dir() / "learn"));
  EXPECT_FALSE(fs::exists(f.state_dir() / "state.json"));
  EXPECT_FALSE(fs::exists(f.state_dir() / "usage.json"));
}

// The reply is an error, yet the secrets and the state file are gone, so a settings file that
// cannot be deleted does not stop the other steps.
TEST(ClearConfig, AFailedSettingsDeletionStillResetsAndReportsIt) {
  Configured f;
  // The regular file must go first, since write() then creates a folder of the same name.
  fs::remove(f.runner().config.settings_file);
  write(f.runner().config.settings_file / "blocker", "x");  // a non-empty folder cannot be removed as a file
  LogCapture log;
  auto reply = f.run(handle_clear_config, Value{{"confirm", true}});
  ASSERT_FALSE(reply.has_value());
  // Only the prefix is compared because the rest is the system's own message, which differs
  // between platforms.
  EXPECT_TRUE(reply.error().starts_with("删除同步设置失败: ")) << reply.error();
  EXPECT_EQ(f.runner().secrets, Secrets{});
  EXPECT_FALSE(fs::exists(f.state_dir() / "state.json"));
  EXPECT_TRUE(log.has("清除同步配置未完成: 删除同步设置失败: ")) << log.text;
}

}  // namespace
}  // namespace drel::sync_service
