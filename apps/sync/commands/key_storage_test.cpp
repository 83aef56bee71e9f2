#include "sync/commands/key_storage.h"

#include <functional>

#include <gtest/gtest.h>

#include "sync/commands/config_commands.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/identity/library_identity.h"
#include "sync/main_loop/settings_change.h"

namespace drel::sync_service {
namespace {

using testing::CommandFixture;
using testing::LogCapture;
using testing::test_key;
using testing::webdav_settings;

// The runner keeps the key-check token instead of working it out at each use: every way the
// key or the storage changes leaves the kept token equal to the one the settings and secrets
// now give.
TEST(KeptKeyCheckToken, FollowsEveryChangeOfTheKeyAndTheStorage) {
  const sync::SecretKey other = sync::SecretKey::from(utils::Bytes(32, 42)).value();
  std::optional<std::string> previous;
  struct Step {
    const char* what;
    std::function<void(Runner&)> act;
    bool has_token;
  };
  const std::vector<Step> steps = {
      {"a new key", [&](Runner& r) { previous = store_sync_key(r, other).value(); }, true},
      {"the previous key back", [&](Runner& r) { restore_previous_key(r, previous); }, true},
      {"other storage", [](Runner& r) { on_settings_frame(r, webdav_settings("https://elsewhere.example.com")); },
       true},
      {"no storage", [](Runner& r) { on_settings_frame(r, ipc::SyncSettings{}); }, false},
      {"storage again", [](Runner& r) { on_settings_frame(r, webdav_settings()); }, true},
      {"a cleared configuration",
       [](Runner& r) {
         ASSERT_TRUE(handle_clear_config(r, utils::json::Value{{"confirm", true}}));
       },
       false},
  };
  CommandFixture f;
  f.with_password();
  f.with_key(test_key());
  LogCapture log;
  std::optional<std::string> before = f.runner().key_check.token;
  ASSERT_TRUE(before);
  for (const Step& step : steps) {
    step.act(f.runner());
    const Runner& r = f.runner();
    EXPECT_EQ(r.key_check.token, key_check_token(r.settings, r.secrets)) << step.what;
    EXPECT_EQ(r.key_check.token.has_value(), step.has_token) << step.what;
    EXPECT_NE(r.key_check.token, before) << step.what;
    before = r.key_check.token;
  }
}

}  // namespace
}  // namespace drel::sync_service
