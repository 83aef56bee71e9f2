// The runner's handling of its secrets, library identity and usage cache: construction,
// settings changes, the usage results and the usage task.
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-platform/testing/memory_secret_store.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/log.h"
#include "drel-utils/testing/expected.h"
#include "drel-utils/testing/temp_folder.h"
#include "sync/identity/library_identity.h"
#include "sync/local/local_only_dirs.h"
#include "sync/local/own_state_files.h"
#include "sync/main_loop/settings_change.h"
#include "sync/round/usage_task.h"
#include "sync/round_control/usage_results.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/runner.h"
#include "sync/runner/runner_start.h"
#include "sync/runner/secrets_bookkeeping.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using platform::MemorySecretStore;

// A fixed key of 32 bytes, each 5. The text form kDek is what the secrets record holds.
const sync::SecretKey kKey = sync::SecretKey::from(utils::Bytes(32, 5)).value();
const std::string kDek = sync::key_to_base64(kKey);

ipc::Backend webdav(std::string url, std::string user = "me") { return ipc::Backend{ipc::WebdavBackend{url, user}}; }
ipc::Backend official(std::string id) { return ipc::Backend{ipc::OfficialBackend{id, "acct"}}; }

// Collects log output while it lives. Declare it before calling make, or the lines logged during
// construction are missed.
class LogCapture {
 public:
  LogCapture() {
    utils::set_stderr_sink_for_tests([this](std::string_view t) { text += t; });
  }
  // The sink holds a pointer to this object, so it must be removed before the object goes.
  ~LogCapture() { utils::set_stderr_sink_for_tests({}); }
  std::string text;
};

// The tokens handed to the revocation function, by whichever thread calls it.
class RevokedTokens {
 public:
  void add(const std::string& token) {
    {
      std::lock_guard lock(mutex_);
      tokens_.push_back(token);
    }
    // Notified after the lock is released, so the woken thread need not wait for the mutex again.
    changed_.notify_all();
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }
  // The tokens once there is one, or none after `limit`.
  std::vector<std::string> wait_for_first(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting too, so a token added earlier is not missed, and a
    // wake-up without a token does not end the wait.
    changed_.wait_for(lock, limit, [&] { return !tokens_.empty(); });
    return tokens_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> tokens_;
};

// Builds real runners through runner_new on a temporary folder, with the secret store, the storage
// and the revocation function replaced by in-memory ones the tests can inspect.
class RunnerSecretsTest : public ::testing::Test {
 protected:
  utils::testing::TempFolder folder;
  // Points into the store owned by the runner from the latest make call, so it is valid only while
  // that runner lives.
  MemorySecretStore* store = nullptr;
  // Shared with the detached revocation threads, which may still run when the test ends.
  std::shared_ptr<RevokedTokens> revoked = std::make_shared<RevokedTokens>();
  std::shared_ptr<test::MemoryBackend> backend = std::make_shared<test::MemoryBackend>();
  // The runner gets a copy of the sender; next_usage_outcome reads from the receiver.
  std::pair<EventSender, EventReceiver> channel = utils::make_channel<RunnerEvent>();

  // Starts a runner over a store that holds either a proper record from `secrets` or the exact
  // bytes of `raw`, for content that cannot be parsed. If both are given, `raw` wins because it is
  // written last.
  std::unique_ptr<Runner> make(ipc::SyncSettings settings, std::optional<Secrets> secrets = std::nullopt,
                               std::optional<std::string> raw = std::nullopt) {
    RunnerConfig config;
    config.user_dir = folder / "user";
    config.state_dir = folder / "state";
    fs::create_directories(config.user_dir);
    config.settings = std::move(settings);
    // Without a watcher, no folder events mix with the usage results in the channel.
    config.watch_user_dir = false;
    auto owned = std::make_unique<MemorySecretStore>();
    store = owned.get();
    if (secrets) save_secrets(*secrets, *store).value();
    if (raw) store->stored = utils::to_bytes(*raw);
    // Preparing the store may have counted as a save; from zero, the counter shows the runner's
    // own writes.
    store->saves = 0;
    config.secret_store = std::move(owned);
    // Captures a copy of the shared pointer rather than the fixture, which a revocation thread may
    // outlive.
    config.revoke_token = [revoked = revoked](const std::string&, const std::string& token) { revoked->add(token); };
    // A local copy lets the factory hold the storage itself without capturing the fixture.
    auto shared_backend = backend;
    config.backend_factory = std::make_shared<const BackendFactory>(
        [shared_backend](const ipc::SyncSettings&, const std::string& secret) -> sync::BackendOrText {
          // The secret "bad" stands for a factory that cannot build a backend, so tests can check
          // that its text is passed on.
          if (secret == "bad") return std::unexpected(std::string("factory refused"));
          return std::unique_ptr<sync::StorageBackend>(new ForwardingBackend(shared_backend));
        });
    // The store moves into the runner with the configuration, while the raw pointer kept above
    // goes on pointing at it.
    return runner_new(std::move(config), channel.first, std::chrono::steady_clock::now());
  }

  // Forwards to the shared memory store so the test can look at it afterwards.
  struct ForwardingBackend final : sync::StorageBackend {
    explicit ForwardingBackend(std::shared_ptr<test::MemoryBackend> b) : inner(std::move(b)) {}
    std::shared_ptr<test::MemoryBackend> inner;
    sync::StorageResult<std::vector<sync::ObjectEntry>> list(std::string_view p) override { return inner->list(p); }
    sync::StorageResult<std::optional<utils::Bytes>> get(std::string_view k) override { return inner->get(k); }
    sync::StorageResult<void> put(std::string_view k, utils::ByteView b) override { return inner->put(k, b); }
    sync::StorageResult<void> remove(std::string_view k) override { return inner->remove(k); }
    sync::StorageResult<std::optional<sync::ObjectEntry>> stat(std::string_view k) override { return inner->stat(k); }
    sync::StorageResult<void> probe() override { return inner->probe(); }
    sync::StorageResult<std::optional<sync::StorageQuota>> quota() override { return quota_answer; }
    sync::StorageResult<std::optional<sync::AccountUsage>> account_usage() override { return account_answer; }
    // Static because the factory makes a new object on each call, and a test has no hold on it. A
    // value set here outlasts the test, so whoever changes it must set it back.
    static inline sync::StorageResult<std::optional<sync::StorageQuota>> quota_answer = std::nullopt;
    static inline sync::StorageResult<std::optional<sync::AccountUsage>> account_answer = std::nullopt;
  };

  // Waits up to ten seconds for one event. Returns null if none came or if it was not a usage
  // result, so callers assert on the pointer before using it.
  std::shared_ptr<UsageOutcome> next_usage_outcome() {
    auto got = channel.second.recv_for(std::chrono::seconds(10));
    auto* event = std::get_if<RunnerEvent>(&got);
    if (event == nullptr) return nullptr;
    auto* done = std::get_if<UsageDone>(event);
    return done ? done->outcome : nullptr;
  }
};

ipc::SyncSettings with_backend(std::optional<ipc::Backend> backend) {
  ipc::SyncSettings s;
  s.enabled = true;
  s.backend = std::move(backend);
  return s;
}

// The stored id names user "me" and the settings name "you", so password and backend_id go. The
// key and the library it was confirmed on are independent of the credential and stay.
TEST_F(RunnerSecretsTest, ChangedBackendAtStartDropsTheCredentialOnly) {
  LogCapture log;
  auto runner =
      make(with_backend(webdav("https://dav", "you")),
           Secrets{.dek = kDek, .password = "pw", .backend_id = "webdav\nhttps://dav\nme", .dek_backend_id = "L"});
  EXPECT_EQ(runner->secrets, (Secrets{.dek = kDek, .dek_backend_id = "L"}));
  // The drop must also have reached the store, or the old password would be back at the next
  // start.
  EXPECT_EQ(parse_secrets(utils::as_text(*store->stored)).value(), runner->secrets);
  EXPECT_NE(log.text.find(" UTC [sync] 存储后端已变更，已清除保存的存储凭据\n"), std::string::npos);
  // A WebDAV password is not a vendor token, so there is nothing to revoke.
  EXPECT_TRUE(revoked->tokens().empty());
}

// Both ids are of the vendor kind but the accounts differ, "1" against "2", which is enough to
// drop the token and revoke it.
TEST_F(RunnerSecretsTest, VendorTokenOfAnotherAccountIsRevoked) {
  auto runner = make(with_backend(official("2")), Secrets{.password = "tok-1", .backend_id = "official\n1"});
  EXPECT_EQ(runner->secrets, Secrets{});
  EXPECT_FALSE(store->stored);  // nothing left worth a file
  // The revocation runs on its own thread, hence the wait instead of a direct read.
  EXPECT_EQ(revoked->wait_for_first(std::chrono::seconds(1)), std::vector<std::string>{"tok-1"});
}

// The stored id differs from the current spelling only by the slash after "x". It must be
// rewritten and the password kept, which depends on the rewrite coming before the comparison with
// the settings.
TEST_F(RunnerSecretsTest, OlderFingerprintIsRewrittenOnceAndSaved) {
  LogCapture log;
  auto runner = make(with_backend(webdav("https://dav/x/")),
                     Secrets{.password = "pw", .backend_id = "webdav\nhttps://dav/x/\nme"});
  EXPECT_EQ(runner->secrets.backend_id, "webdav\nhttps://dav/x\nme");
  EXPECT_EQ(runner->secrets.password, "pw");
  // One save for the rewrite; a second would mean that the credential check had also changed
  // something.
  EXPECT_EQ(store->saves, 1);
  EXPECT_NE(log.text.find("存储指纹已按新写法更新"), std::string::npos);
  EXPECT_EQ(log.text.find("存储后端已变更"), std::string::npos);
}

// The blob is valid JSON but has a number where the key text belongs. Start-up only remembers the
// error, and the old bytes are set aside by the first save that follows.
TEST_F(RunnerSecretsTest, UnreadableSecretsAreKeptAsideByTheNextSave) {
  LogCapture log;
  auto runner = make(with_backend(webdav("https://dav")), std::nullopt, std::string("{\"dek\":1}"));
  EXPECT_EQ(runner->secrets_error, "机密存储内容损坏: invalid type: integer, expected a string");
  runner->secrets.dek = kDek;
  ASSERT_TRUE(save_runner_secrets(*runner));
  EXPECT_FALSE(runner->secrets_error);
  ASSERT_EQ(store->set_aside.size(), 1u);
  EXPECT_EQ(utils::as_text(store->set_aside[0]), "{\"dek\":1}");
  // The first save cleared the error, so this one replaces the blob in the ordinary way.
  runner->secrets.dek_backend_id = "x";
  ASSERT_TRUE(save_runner_secrets(*runner));
  EXPECT_EQ(store->set_aside.size(), 1u);  // only the unreadable blob is kept aside
}

// Three calls cover the three outcomes: another library is ignored, the configured one is
// recorded, and a repeat is recognised as already known.
TEST_F(RunnerSecretsTest, KeyVerificationBookkeeping) {
  auto runner = make(with_backend(webdav("https://dav")),
                     Secrets{.dek = kDek, .password = "pw", .backend_id = "webdav\nhttps://dav\nme"});
  mark_key_verified(*runner, std::string("webdav\nhttps://other\nme"));
  EXPECT_FALSE(runner->secrets.dek_backend_id);
  mark_key_verified(*runner, library_id(runner->settings.backend));
  EXPECT_EQ(runner->secrets.dek_backend_id, "webdav\nhttps://dav\nme");
  EXPECT_TRUE(key_confirmed(runner->settings, runner->secrets));
  // Compared with the count after the third call to show that a repeat writes nothing.
  const int saves = store->saves;
  mark_key_verified(*runner, library_id(runner->settings.backend));
  EXPECT_EQ(store->saves, saves);
  forget_key_verification(*runner);
  EXPECT_FALSE(runner->secrets.dek_backend_id);
}

// Each step supplies what the previous one lacked, so the expected texts follow the order of the
// checks in open_backend.
TEST_F(RunnerSecretsTest, OpenBackendTexts) {
  auto runner = make(ipc::SyncSettings{});
  EXPECT_EQ(open_backend(*runner).error(), "尚未配置存储后端");
  runner->settings.backend = ipc::Backend{ipc::UnknownBackend{}};
  EXPECT_EQ(open_backend(*runner).error(), "这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储");
  runner->settings.backend = webdav("https://dav");
  EXPECT_EQ(open_backend(*runner).error(), "尚未保存存储凭据（密码或访问密钥）");
  // No password is stored in this runner, so the secret can only have come from the override
  // argument.
  EXPECT_EQ(open_backend(*runner, std::string("bad")).error(), "factory refused");
  EXPECT_HAS_VALUE(open_backend(*runner, std::string("pw")));
}

// One runner goes through a series of settings frames, and each step starts from the state the
// previous one left. Inserting or reordering steps changes what the later ones test.
TEST_F(RunnerSecretsTest, SettingsChange) {
  auto runner = make(with_backend(webdav("https://dav")),
                     Secrets{.dek = kDek, .password = "pw", .backend_id = "webdav\nhttps://dav\nme"});
  // A halt and a retry time set by hand, so that the steps below can show whether a frame lifts
  // them.
  runner->sync_state.retry.halted = Halt::error("删除过多");
  runner->sync_state.retry.next_at = 99;
  const auto before = runner->schedule.next_at;

  // Identical settings change nothing.
  on_settings_frame(*runner, runner->settings);
  EXPECT_EQ(runner->schedule.next_at, before);
  EXPECT_TRUE(runner->sync_state.retry.halted);

  // Only the interval: the halt goes, the state is saved, a round follows soon.
  ipc::SyncSettings s = runner->settings;
  s.interval_min = 30;
  on_settings_frame(*runner, s);
  EXPECT_FALSE(runner->sync_state.retry.halted);
  EXPECT_EQ(runner->sync_state.retry.next_at, 0u);
  EXPECT_TRUE(fs::exists(folder / "state" / "state.json"));
  // The two seconds are an upper limit for "soon": the round may be due at once or after a short
  // delay.
  EXPECT_LE(runner->schedule.next_at, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(runner->secrets.password, "pw");

  // The group-join halt survives; while a round runs the lift is only requested.
  runner->sync_state.retry.halted = Halt::group_join_unfinished();
  s.interval_min = 31;
  on_settings_frame(*runner, s);
  EXPECT_EQ(runner->sync_state.retry.halted, Halt::group_join_unfinished());
  // Set by hand to imitate a round in progress; no round is really running.
  runner->schedule.running = true;
  s.interval_min = 32;
  on_settings_frame(*runner, s);
  EXPECT_TRUE(runner->schedule.requests.clear_halt);
  // Back to idle, so the request path tested above does not affect the steps that follow.
  runner->schedule.running = false;

  // WebDAV to the vendor service: the password goes without a revocation.
  s.backend = official("7");
  on_settings_frame(*runner, s);
  EXPECT_FALSE(runner->secrets.password);
  // The key does not belong to one storage, so it survives the move.
  EXPECT_EQ(runner->secrets.dek, kDek);
  EXPECT_TRUE(revoked->tokens().empty());

  // A parked login for that account becomes the credential.
  runner->login.parked = ParkedLogin{"7", "acct", "tok-7"};
  // The name changes only to make the frame differ from the last one, since identical settings
  // would be ignored and the parked login left where it is.
  s.device_name = "pc";
  on_settings_frame(*runner, s);
  EXPECT_FALSE(runner->login.parked);
  EXPECT_EQ(runner->secrets.password, "tok-7");
  // The id is recorded with the token; the next step relies on it to recognise the token as one to
  // revoke.
  EXPECT_EQ(runner->secrets.backend_id, "official\n7");

  // From the vendor service back to WebDAV: its token is cleared and revoked.
  s.backend = webdav("https://dav");
  on_settings_frame(*runner, s);
  EXPECT_FALSE(runner->secrets.password);
  EXPECT_EQ(revoked->wait_for_first(std::chrono::seconds(1)), std::vector<std::string>{"tok-7"});
}

// The account stays the same here, so the revocation comes from replacing the token and not from a
// change of storage.
TEST_F(RunnerSecretsTest, StoreLoginTokenRevokesTheReplacedToken) {
  auto runner = make(with_backend(official("7")), Secrets{.password = "old", .backend_id = "official\n7"});
  store_login_token(*runner, "new");
  EXPECT_EQ(runner->secrets.password, "new");
  EXPECT_EQ(revoked->wait_for_first(std::chrono::seconds(1)), std::vector<std::string>{"old"});
  runner->login.job = LoginJob{.id = 3};
  // Taken before the cancel, so the signal can be checked whatever becomes of the job.
  auto cancel = runner->login.job->cancel;
  EXPECT_TRUE(cancel_login(*runner));
  EXPECT_TRUE(cancel->cancelled());
  // With the job already cancelled there is nothing left to cancel, which the return value
  // reports.
  EXPECT_FALSE(cancel_login(*runner));
}

// Covers a failed count, a successful one, and a change of key, all against the same cache.
TEST_F(RunnerSecretsTest, UsageCacheFollowsTheLibrary) {
  LogCapture log;
  auto runner = make(with_backend(webdav("https://dav")),
                     Secrets{.dek = kDek, .password = "pw", .backend_id = "webdav\nhttps://dav\nme"});
  // Results carry the token of the library and key they were counted for; this one matches the
  // runner's current state.
  const std::string token = key_check_token(runner->settings, runner->secrets).value();
  store_usage_cache(*runner, token, std::unexpected(std::string("down")), 1000);
  EXPECT_EQ(runner->usage.error, "down");
  // The failure at 1000 blocks new attempts for 3600 seconds, so until 4600.
  EXPECT_EQ(runner->usage.not_before, 4600u);
  EXPECT_NE(log.text.find("统计空间占用失败: down"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "state" / "usage.json"));

  // A good result is accepted although 1001 lies before 4600, and it clears both the error and the
  // waiting time.
  store_usage_cache(*runner, token, Usage{.computed_at = 5, .total = 9}, 1001);
  EXPECT_FALSE(runner->usage.error);
  EXPECT_EQ(runner->usage.not_before, 0u);
  ASSERT_NE(current_usage(*runner), nullptr);
  EXPECT_EQ(load_usage_cache(folder / "state")->usage.total, 9u);

  // Another key hides the report without deleting it.
  runner->secrets.dek = sync::key_to_base64(sync::SecretKey::from(utils::Bytes(32, 6)).value());
  // Needed after changing the key by hand: the runner compares against its remembered token, which
  // would still be that of the old key.
  refresh_key_check(*runner);
  EXPECT_EQ(current_usage(*runner), nullptr);
  EXPECT_TRUE(fs::exists(folder / "state" / "usage.json"));
}

// The figures arrive three times: new, unchanged, and with a larger quota. Only a change of
// figures should cost a write.
TEST_F(RunnerSecretsTest, ProviderUsageIsWrittenOnlyWhenItChanges) {
  auto runner = make(with_backend(official("7")), Secrets{.dek = kDek, .password = "t", .backend_id = "official\n7"});
  const auto library = library_id(runner->settings.backend);
  update_provider_usage(*runner, library, sync::AccountUsage{.used = 12, .quota = 10, .state = "active"}, 50);
  ASSERT_NE(current_usage(*runner), nullptr);
  // With 12 used of 10 the remaining space is given as 0, not as a negative or wrapped number.
  EXPECT_EQ(current_usage(*runner)->provider, (ProviderUsage{12, 0, 10}));
  EXPECT_EQ(runner->usage.official_account->checked_at, 50);
  // Deleting the file makes a write visible: the same figures at 60 must not bring it back, the
  // quota of 20 at 70 must.
  fs::remove(folder / "state" / "usage.json");
  update_provider_usage(*runner, library, sync::AccountUsage{.used = 12, .quota = 10, .state = "active"}, 60);
  EXPECT_FALSE(fs::exists(folder / "state" / "usage.json"));
  update_provider_usage(*runner, library, sync::AccountUsage{.used = 12, .quota = 20, .state = "active"}, 70);
  EXPECT_TRUE(fs::exists(folder / "state" / "usage.json"));

  // An answer for storage no longer configured is dropped whole.
  update_provider_usage(*runner, std::string("official\n8"), sync::AccountUsage{.used = 1, .quota = 2}, 80);
  // The time is still 70, so the answer for account "8" left no trace, not even the time of the
  // check.
  EXPECT_EQ(runner->usage.official_account->checked_at, 70);
}

// Follows one count from start to stored report. The task delivers its outcome through the channel
// and the runner changes only when on_usage_done is called, a call the test makes itself.
TEST_F(RunnerSecretsTest, UsageTaskReportsOnceThroughTheChannel) {
  auto runner = make(with_backend(webdav("https://dav")),
                     Secrets{.dek = kDek, .password = "pw", .backend_id = "webdav\nhttps://dav\nme"});
  // A single object of 40 bytes, which is why the total below is 40.
  backend->poke(sync::meta_key(), utils::Bytes(40, 'm'));
  ForwardingBackend::quota_answer = std::optional<sync::StorageQuota>(sync::StorageQuota{100, 900, 1000});
  ASSERT_HAS_VALUE(start_usage_task(*runner));
  EXPECT_TRUE(runner->usage.running);
  auto outcome = next_usage_outcome();
  ASSERT_NE(outcome, nullptr);
  // The token lets the receiver tell whether the result still belongs to the current library and
  // key.
  EXPECT_EQ(outcome->token, key_check_token(runner->settings, runner->secrets));
  const Usage* report = std::get_if<Usage>(&outcome->result);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->total, 40u);
  EXPECT_EQ(report->provider, (ProviderUsage{100, 900, 1000}));
  // A rough lower bound that shows the time is in seconds since 1970 and not zero or a steady
  // clock value.
  EXPECT_GT(report->computed_at, 1'700'000'000);

  on_usage_done(*runner, UsageDone{outcome});
  EXPECT_FALSE(runner->usage.running);
  EXPECT_EQ(current_usage(*runner)->total, 40u);
  // The answer is static, so it must be reset for the tests that run later.
  ForwardingBackend::quota_answer = std::nullopt;
}

// Goes through the ways a count can fail. Each must still produce exactly the kind of event a
// success does, or the waiting side would never learn that the task has ended.
TEST_F(RunnerSecretsTest, UsageTaskFailures) {
  auto runner = make(with_backend(official("7")), Secrets{.dek = kDek, .password = "t", .backend_id = "official\n7"});
  ASSERT_HAS_VALUE(start_usage_task(*runner));
  auto outcome = next_usage_outcome();
  ASSERT_NE(outcome, nullptr);
  // The account answer is empty by default, and for vendor storage that is reported as a failure,
  // not as zero usage.
  EXPECT_EQ(std::get<UsageFailed>(outcome->result).text, "服务端没有返回用量");

  runner->secrets.password = "bad";
  // Starting succeeds even with a secret the factory refuses; the refusal arrives later as the
  // outcome.
  ASSERT_HAS_VALUE(start_usage_task(*runner));
  outcome = next_usage_outcome();
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(std::get<UsageFailed>(outcome->result).text, "factory refused");

  // A job released without a result still reports.
  { UsageJob dropped(UsageResultGuard(runner->events, "T", std::nullopt)); }
  // The guard held by the job sends this failure when it is destroyed without having delivered a
  // result.
  outcome = next_usage_outcome();
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(std::get<UsageFailed>(outcome->result).text, "统计异常中止");

  // Stopping the service cancels the accounting.
  runner->settings.backend = webdav("https://dav");
  // WebDAV is used because there the objects themselves are counted, which gives the cancel
  // something to interrupt.
  runner->secrets = Secrets{.dek = kDek, .password = "pw", .backend_id = "webdav\nhttps://dav\nme"};
  // Set before the start, so the task finds it however quickly it runs.
  runner->cancel->store(true);
  ASSERT_HAS_VALUE(start_usage_task(*runner));
  outcome = next_usage_outcome();
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(std::get<UsageFailed>(outcome->result).text, "本地文件处理失败：统计已取消");
}

TEST(LocalOnlyDirs, ServiceFoldersInsideTheUserFolder) {
  const fs::path root = "/data/R";
  // The state folder and the program folder both lie in or at "state", so neither adds an entry to
  // the three fixed names.
  auto dirs = find_local_only_dirs(root, root / "state" / "sync", root / "state");
  EXPECT_EQ(dirs.candidates, (std::vector<std::string>{"state", "cache", "logs"}));
  EXPECT_EQ(dirs.all, sync::ExcludedPaths(dirs.candidates));  // the state folder lies in "state"

  // Now the program folder adds "bin" to both lists, whereas the state folder "own/sync" appears
  // only in the full set.
  dirs = find_local_only_dirs(root, root / "own" / "sync", root / "bin");
  EXPECT_EQ(dirs.candidates, (std::vector<std::string>{"state", "cache", "logs", "bin"}));
  EXPECT_EQ(dirs.all, sync::ExcludedPaths({"state", "cache", "logs", "bin", "own/sync"}));

  // None of the service's folders lie under this user folder, so there is nothing to leave out.
  dirs = find_local_only_dirs("/elsewhere/user", root / "state" / "sync", std::nullopt);
  EXPECT_TRUE(dirs.candidates.empty());
  EXPECT_EQ(dirs.all, sync::ExcludedPaths());

  // Here the state folder is the user folder itself. There is no subfolder to exclude, so the
  // service's own entries are listed instead.
  dirs = find_local_only_dirs(root, root, std::nullopt);
  EXPECT_EQ(dirs.all, own_state_exclusions());
  // Quotes and backslashes in names are escaped, which keeps the list readable in the log.
  EXPECT_EQ(quoted_list({"a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");
}

}  // namespace
}  // namespace drel::sync_service
