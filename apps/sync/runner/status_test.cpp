/*
 * Checks the status the core would see by setting runner fields directly and building the status
 * again after each change. The phase test walks one runner through the precedence rules, so each
 * step depends on what earlier steps left set. The remaining tests cover the derived fields, the
 * data tied to one library or backend, and the suppression of repeated sends.
 */
#include "sync/runner/status.h"

#include <gtest/gtest.h>

#include "sync/identity/library_identity.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/testing/test_runner.h"

namespace drel::sync_service {
namespace {

using testing::TestRunner;

ipc::SyncSettings enabled_webdav() {
  ipc::SyncSettings s;
  s.enabled = true;
  s.backend = ipc::Backend{ipc::WebdavBackend{"https://dav", "u"}};
  return s;
}

// A standard Base64 text of 32 bytes.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Adds one condition at a time and leaves the weaker ones in place, so each expectation shows
// which rule wins over those already true.
TEST(StatusPhase, RulesInOrder) {
  TestRunner t;
  Runner& r = t.runner();
  EXPECT_EQ(build_status(r).phase, "not_configured");
  r.settings.backend = ipc::Backend{ipc::UnknownBackend{}};
  EXPECT_EQ(build_status(r).phase, "error");
  EXPECT_EQ(build_status(r).last_error, "这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储");
  // The backend is still unknown here, so the new text shows that a secrets error takes
  // precedence.
  r.secrets_error = "读取机密存储失败: x";
  EXPECT_EQ(build_status(r).last_error, "读取机密存储失败: x");
  r.secrets_error.reset();

  r.settings = enabled_webdav();
  r.settings.enabled = false;
  // Stays set until the end of the test. It is hidden while sync is off or a secret is missing,
  // and surfaces as "error" as soon as password and key are both present.
  r.sync_state.retry.last_error = "old";
  EXPECT_EQ(build_status(r).phase, "not_configured");
  r.settings.enabled = true;
  EXPECT_EQ(build_status(r).phase, "needs_setup");
  r.secrets.password = "pw";
  // A password without the key is still an incomplete setup.
  EXPECT_EQ(build_status(r).phase, "needs_setup");
  r.secrets.dek = kKey;
  EXPECT_EQ(build_status(r).phase, "error");
  r.sync_state.retry.halted = Halt::error("停");
  EXPECT_EQ(build_status(r).phase, "halted");
  // The halt is still recorded; a running round merely hides it.
  r.schedule.running = true;
  EXPECT_EQ(build_status(r).phase, "syncing");
  r.schedule.running = false;
  // The text names the runner's own id, which is_device_id_collision requires. The phase becomes
  // "error" although a halt is still set.
  r.sync_state.retry.halted = halt_from_text("另一台设备在使用相同设备号（" + r.sync_state.device + "），请给本机改号");
  EXPECT_TRUE(is_device_id_collision(r));
  EXPECT_EQ(build_status(r).phase, "error");
  // Both must go before "idle" can appear: clearing the halt alone would uncover the old error
  // again.
  r.sync_state.retry.halted.reset();
  r.sync_state.retry.last_error.reset();
  EXPECT_EQ(build_status(r).phase, "idle");
}

TEST(StatusFields, IdentityAndCounts) {
  TestRunner t(enabled_webdav());
  Runner& r = t.runner();
  r.secrets.dek = kKey;
  r.secrets.password = "pw";
  EXPECT_TRUE(build_status(r).has_secret);
  EXPECT_TRUE(build_status(r).needs_identity);
  EXPECT_FALSE(build_status(r).joined);
  // Recording the current library as the key's owner is the only change, and it alone turns joined
  // on.
  r.secrets.dek_backend_id = library_id(r.settings.backend);
  EXPECT_TRUE(build_status(r).joined);
  r.sync_state.identity_confirmed = true;
  EXPECT_FALSE(build_status(r).needs_identity);

  // Ten more than the limit, so the full count and the shortened list differ; the first 50 are
  // kept, which makes "c49" the last.
  for (int i = 0; i < 60; ++i) r.conflict_paths.push_back("c" + std::to_string(i));
  r.scan.local_changes = {"a", "b"};
  r.sync_state.pending = {"p"};
  // With no group, the status falls back to the device's own id.
  r.sync_state.group.clear();
  auto s = build_status(r);
  EXPECT_EQ(s.conflicts, 60u);
  EXPECT_EQ(s.conflict_paths.size(), 50u);
  EXPECT_EQ(s.conflict_paths.back(), "c49");
  EXPECT_EQ(s.local_changes, 2u);
  EXPECT_EQ(s.pending, 1u);
  EXPECT_EQ(s.group, r.sync_state.device);
  // The two scanned changes are still in the runner; realtime mode reports 0 regardless.
  r.settings.mode = ipc::SyncMode::Realtime;
  EXPECT_EQ(build_status(r).local_changes, 0u);
}

// Only an id from Name or Host suggests "restore"; every other source listed suggests
// "new_device".
TEST(StatusFields, SameIdDefaultBySource) {
  TestRunner t;
  const std::pair<IdSource, const char*> cases[] = {
      {IdSource::Name, "restore"},          {IdSource::Host, "restore"},     {IdSource::Unknown, "new_device"},
      {IdSource::DeviceName, "new_device"}, {IdSource::Model, "new_device"}, {IdSource::Random, "new_device"},
  };
  for (const auto& [source, want] : cases) {
    t.runner().sync_state.id_source = source;
    EXPECT_EQ(build_status(t.runner()).same_id_default, want);
  }
}

// The same usage and notice are first labelled with another library and must be left out, then
// relabelled with the current token and must appear.
TEST(StatusFields, UsageAndNoticeOnlyForTheCurrentLibrary) {
  TestRunner t(enabled_webdav());
  Runner& r = t.runner();
  r.usage.cache = Cached{"another library", Usage{}};
  r.update_notice = UpdateNotice{"another library", "请更新"};
  EXPECT_FALSE(build_status(r).usage);
  EXPECT_FALSE(build_status(r).update_notice);
  r.secrets.dek = kKey;
  // build_status reads the token kept in key_check, so the check is refreshed after the key is
  // set.
  refresh_key_check(r);
  auto token = key_check_token(r.settings, r.secrets);
  ASSERT_TRUE(token);
  r.usage.cache->library = *token;
  r.update_notice->token = *token;
  auto s = build_status(r);
  ASSERT_TRUE(s.usage);
  EXPECT_EQ(*s.usage, usage_to_json(Usage{}));
  EXPECT_EQ(s.update_notice, "请更新");
}

// The account figures stay in the runner under either backend; only the backend decides whether
// they are shown. The address comes from the backend, the numbers from the stored account, and an
// absent manage_url becomes an empty string.
TEST(StatusFields, OfficialOnlyWithTheVendorBackend) {
  TestRunner t(enabled_webdav());
  Runner& r = t.runner();
  r.usage.official_account = OfficialAccount{sync::AccountUsage{1, 2, "read_only", std::nullopt, 5, std::nullopt}, 9};
  EXPECT_FALSE(build_status(r).official);
  r.settings.backend = ipc::Backend{ipc::OfficialBackend{"id", "me@example.com"}};
  auto official = build_status(r).official;
  ASSERT_TRUE(official);
  EXPECT_EQ(*official, (ipc::OfficialStatus{"me@example.com", 1, 2, "read_only", std::nullopt, 5, "", 9}));
}

// Four calls give three messages: the second call finds nothing new, then the round count and the
// busy flag each cause one.
TEST(PublishStatus, SendsOnlyChanges) {
  TestRunner t;
  publish_status(t.runner());
  publish_status(t.runner());
  EXPECT_EQ(t.link().statuses().size(), 1u);
  t.runner().rounds.count = 1;
  publish_status(t.runner());
  t.runner().usage.running = true;
  publish_status(t.runner());
  auto statuses = t.link().statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1].round, 1u);
  EXPECT_TRUE(statuses[2].usage_busy);
}

TEST(LoginStatus, NewLoginWaits) {
  auto s = new_login_status(3, "browser", "https://x", 77);
  EXPECT_EQ(s, (ipc::LoginStatus{3, "waiting", "browser", "https://x", "", "", 77, "", "", ""}));
}

}  // namespace
}  // namespace drel::sync_service
