// Which access token the runner gives back to the vendor service at each moment it lets go of
// one, and which it keeps: one row per moment.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "sync/commands/config_commands.h"
#include "sync/commands/login_commands.h"
#include "sync/commands/login_results.h"
#include "sync/identity/library_identity.h"
#include "sync/main_loop/main_loop.h"
#include "sync/main_loop/settings_change.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/testing/test_runner.h"

namespace drel::sync_service {
namespace {

using testing::TestRunner;

// Revocations as the threads report them.
class RevokedTokens {
 public:
  // Called on revocation threads while the test thread may be waiting. The lock ends before the
  // notification, so the woken waiter can take the mutex at once.
  void add(const std::string& token) {
    {
      std::lock_guard lock(mutex_);
      tokens_.push_back(token);
    }
    changed_.notify_all();
  }
  // The tokens once `count` have arrived (or after 5 s), sorted.
  std::vector<std::string> wait_for(std::size_t count) {
    // Threads may finish in any order, so the copy is sorted to give a stable comparison. With a
    // count of 0 the condition already holds and the call returns without waiting.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return tokens_.size() >= count; });
    std::vector<std::string> sorted = tokens_;
    std::ranges::sort(sorted);
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> tokens_;
};

ipc::Backend official(std::string id) { return ipc::Backend{ipc::OfficialBackend{std::move(id), "a***@x"}}; }
ipc::Backend webdav() { return ipc::Backend{ipc::WebdavBackend{"https://dav.example/", "me"}}; }

// Enabled settings that differ between rows only in their backend; nullopt means no storage is
// configured.
ipc::SyncSettings settings_with(std::optional<ipc::Backend> backend) {
  ipc::SyncSettings settings;
  settings.enabled = true;
  settings.backend = std::move(backend);
  return settings;
}

// The fingerprint is taken from the backend in the settings, which must therefore be in place
// first. It marks the credential as belonging to the storage now configured.
void store_credential(Runner& r, std::string token) {
  r.secrets.password = std::move(token);
  r.secrets.backend_id = backend_fingerprint(r.settings.backend);
}

// Puts the runner in the state of a login in progress without starting one. Counter, job and
// status share the same id, so a result with another id counts as stale: after run_login(r, 2), a
// result with id 1 is late.
void run_login(Runner& r, std::uint64_t id, std::optional<std::string> expected = std::nullopt) {
  r.login.counter = id;
  r.login.job = LoginJob{.expected_account = std::move(expected), .id = id};
  r.login.status = ipc::LoginStatus{id, "waiting", "app", "https://auth/x", "", "", 99, "", "", ""};
}

// Takes the account before the token, while LoginSuccess is filled with the token first; swapping
// two strings here would still compile.
LoginDone success(std::uint64_t id, std::string account, std::string token) {
  return LoginDone{std::make_shared<LoginOutcome>(
      LoginOutcome{id, sync::LoginSuccess{std::move(token), std::move(account), "a***@x"}})};
}
LoginDone failure(std::uint64_t id) {
  return LoginDone{std::make_shared<LoginOutcome>(
      LoginOutcome{id, std::unexpected(sync::LoginError::of(sync::LoginError::Kind::AccessDenied))})};
}

// One moment: `before` prepares the runner, `act` triggers the event, and the last three fields
// state where the tokens must be afterwards. A token that is neither revoked, stored nor parked in
// a row's expectations is one the runner drops without a revocation.
struct Row {
  const char* moment;
  std::optional<ipc::Backend> backend;
  std::function<void(Runner&)> before;
  std::function<void(TestRunner&)> act;
  std::vector<std::string> revoked;   // sorted
  std::optional<std::string> stored;  // the stored credential afterwards
  std::optional<std::string> parked;  // the parked token afterwards
};

class TokenRevocation : public ::testing::TestWithParam<Row> {};

// The steps are the same for every row: build a runner with the row's backend, install the
// recorder, prepare, act, then compare. Checking the stored and parked tokens as well catches a
// token that is revoked but still kept.
TEST_P(TokenRevocation, RevokesExactlyTheTokensLetGo) {
  const Row& row = GetParam();
  TestRunner t(settings_with(row.backend));
  Runner& r = t.runner();
  // Shared with the callback, so a detached revocation thread can still record its token after the
  // test body has ended.
  auto revoked = std::make_shared<RevokedTokens>();
  // Installed before the row acts, because without a revocation function the tokens would only be
  // wiped and nothing would be recorded.
  r.config.revoke_token = [revoked](const std::string&, const std::string& token) { revoked->add(token); };
  if (row.before) row.before(r);
  row.act(t);
  // Waits for the expected number first, since revocations may still be running on their own
  // threads when `act` returns.
  EXPECT_EQ(revoked->wait_for(row.revoked.size()), row.revoked);
  EXPECT_EQ(r.secrets.password, row.stored);
  EXPECT_EQ(r.login.parked ? std::optional(r.login.parked->access_token) : std::nullopt, row.parked);
}

const Row kRows[] = {
    {"a stale success",
     std::nullopt,
     [](Runner& r) { run_login(r, 2); },
     [](TestRunner& t) { on_login_done(t.runner(), success(1, "A", "t-stale")); },
     {"t-stale"},
     std::nullopt,
     std::nullopt},
    {"a stale failure",
     std::nullopt,
     [](Runner& r) { run_login(r, 2); },
     [](TestRunner& t) { on_login_done(t.runner(), failure(1)); },
     {},
     std::nullopt,
     std::nullopt},
    {"an account other than the expected one",
     std::nullopt,
     [](Runner& r) { run_login(r, 1, "A"); },
     [](TestRunner& t) { on_login_done(t.runner(), success(1, "B", "t-b")); },
     {"t-b"},
     std::nullopt,
     std::nullopt},
    {"an account other than the configured one",
     official("A"),
     [](Runner& r) { run_login(r, 1); },
     [](TestRunner& t) { on_login_done(t.runner(), success(1, "B", "t-b")); },
     {"t-b"},
     std::nullopt,
     std::nullopt},
    {"accepted while another login is parked",
     webdav(),
     [](Runner& r) {
       // The id matches the result sent below, so the success is current. The configured storage
       // is WebDAV, so the new login is parked rather than stored.
       run_login(r, 1);
       // Only one login can be parked: "t-new" takes this place and "t-old" is given back.
       r.login.parked = ParkedLogin{"A", "a", "t-old"};
     },
     [](TestRunner& t) { on_login_done(t.runner(), success(1, "A", "t-new")); },
     {"t-old"},
     std::nullopt,
     "t-new"},
    {"accepted for the configured account over a different stored token",
     official("A"),
     [](Runner& r) {
       // Here the configured account is the one that logs in, so the new token goes straight into
       // the stored credential and the replaced one is revoked.
       run_login(r, 1);
       store_credential(r, "t-old");
     },
     [](TestRunner& t) { on_login_done(t.runner(), success(1, "A", "t-new")); },
     {"t-old"},
     "t-new",
     std::nullopt},
    {"accepted for the configured account, the same token stored",
     official("A"),
     [](Runner& r) {
       // The login returns the very token already stored. Revoking the "old" one would invalidate
       // the credential just accepted, so nothing may be given back.
       run_login(r, 1);
       store_credential(r, "t-same");
     },
     [](TestRunner& t) { on_login_done(t.runner(), success(1, "A", "t-same")); },
     {},
     "t-same",
     std::nullopt},
    {"accepted over a credential of other storage",
     official("A"),
     [](Runner& r) {
       // The stored password belongs to WebDAV, as its fingerprint says, while the settings name
       // the vendor service. It is replaced by "t-new" but must not be sent to the vendor as if it
       // were an access token.
       run_login(r, 1);
       r.secrets.password = "dav-password";
       r.secrets.backend_id = "webdav\nhttps://dav.example\nme";
     },
     [](TestRunner& t) { on_login_done(t.runner(), success(1, "A", "t-new")); },
     {},
     "t-new",
     std::nullopt},
    {"login_cancel with a parked login",
     std::nullopt,
     [](Runner& r) {
       // No login is running in this row; the cancel has only the finished, parked one to let go
       // of.
       r.login.parked = ParkedLogin{"A", "a", "t-parked"};
     },
     [](TestRunner& t) { (void)handle_login_cancel(t.runner(), nullptr); },
     {"t-parked"},
     std::nullopt,
     std::nullopt},
    {"login_cancel with a login running",
     std::nullopt,
     [](Runner& r) { run_login(r, 1); },
     [](TestRunner& t) { (void)handle_login_cancel(t.runner(), nullptr); },
     {},
     std::nullopt,
     std::nullopt},
    {"settings moving away from the vendor service",
     official("A"),
     [](Runner& r) { store_credential(r, "t-stored"); },
     [](TestRunner& t) { on_settings_frame(t.runner(), settings_with(webdav())); },
     {"t-stored"},
     std::nullopt,
     std::nullopt},
    {"settings moving to the vendor service",
     webdav(),
     [](Runner& r) { store_credential(r, "dav-password"); },
     [](TestRunner& t) { on_settings_frame(t.runner(), settings_with(official("A"))); },
     {},
     std::nullopt,
     std::nullopt},
    {"settings selecting the parked login's account",
     webdav(),
     [](Runner& r) {
       // Selecting account "A" turns the parked token into the stored credential. It changes place
       // and stays in use, so no revocation is expected.
       r.login.parked = ParkedLogin{"A", "a", "t-parked"};
     },
     [](TestRunner& t) { on_settings_frame(t.runner(), settings_with(official("A"))); },
     {},
     "t-parked",
     std::nullopt},
    {"clear_config with a parked login and a vendor token",
     official("A"),
     [](Runner& r) {
       // Two tokens of different accounts are held at once, one stored and one parked, and both
       // must be given back. The expected list is in sorted order, as wait_for returns it.
       store_credential(r, "t-stored");
       r.login.parked = ParkedLogin{"B", "b", "t-parked"};
     },
     [](TestRunner& t) {
       utils::json::Value args = utils::json::Value::object();
       args["confirm"] = true;
       (void)handle_clear_config(t.runner(), args);
     },
     {"t-parked", "t-stored"},
     std::nullopt,
     std::nullopt},
    {"the stop with a parked login",
     std::nullopt,
     [](Runner& r) {
       // Parked logins live in the runner's memory here, with no stored credential beside them, so
       // the stop must revoke the token and leave nothing parked.
       r.login.parked = ParkedLogin{"A", "a", "t-parked"};
     },
     [](TestRunner& t) { run_stop_sequence(t.runner(), t.receiver()); },
     {"t-parked"},
     std::nullopt,
     std::nullopt},
};

// Test names may hold only letters, digits and underscores, so the index is used instead of the
// moment's text: "a stale success" is Row0. Inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Moments, TokenRevocation, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return "Row" + std::to_string(info.index); });

// The stop waits for the revocation of a parked login: it is done when the stop returns.
TEST(StopRevocation, IsDoneWhenTheStopReturns) {
  // Uses its own callback instead of RevokedTokens, whose wait_for would hide a stop that returns
  // too early.
  TestRunner t;
  std::vector<std::string> revoked;  // written by the joined thread only
  t.runner().config.revoke_token = [&](const std::string&, const std::string& token) {
    // The delay makes a missing wait visible: a stop that did not join the thread would return
    // while the list is still empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    revoked.push_back(token);
  };
  t.runner().login.parked = ParkedLogin{"A", "a", "t-parked"};
  run_stop_sequence(t.runner(), t.receiver());
  EXPECT_EQ(revoked, std::vector<std::string>{"t-parked"});
  EXPECT_FALSE(t.runner().login.parked);
}

// A login that succeeds while the stop gives a running round its grace is revoked at once and
// waited for; a failed one is dropped.
TEST(StopRevocation, ALateLoginInTheGraceIsRevokedAndWaitedFor) {
  // Covers a login that ends after the stop has begun, when its token can no longer be of use to
  // the runner.
  TestRunner t;
  std::vector<std::string> revoked;  // written by joined workers only
  t.runner().config.revoke_token = [&](const std::string&, const std::string& token) { revoked.push_back(token); };
  // The flag alone stands for a running round; no round is started, and no event sent here reports
  // one as finished.
  t.runner().schedule.running = true;
  run_login(t.runner(), 1);
  // The runner's own sender puts both results in the queue before the stop begins, so it meets
  // them while handling events, the failure first.
  EventSender events = t.runner().events;
  // Carries no token, so it must add nothing to the revoked list.
  events.send(failure(1));
  events.send(success(1, "A", "t-late"));
  run_stop_sequence(t.runner(), t.receiver());
  // Read without a lock or a wait, so the check relies on the stop having joined the worker.
  EXPECT_EQ(revoked, std::vector<std::string>{"t-late"});
  // The login job must be gone as well, not just its token.
  EXPECT_FALSE(t.runner().login.job);
}

}  // namespace
}  // namespace drel::sync_service
