/*
 * Splits a login into a start that gives the caller its reply and a detached thread that waits for
 * the user. run_login fetches the server's endpoints on the calling thread and hands them to one
 * of three start functions. Each fills a job for its flow, starts the thread and only then sets
 * the login status, so a failed start leaves status and job as they were. The outcome comes back
 * as a LoginDone event with the login's id, by which on_login_done tells a current login from a
 * replaced one.
 */
#include "sync/commands/login_flow.h"

#include <chrono>
#include <functional>
#include <memory>

#include "drel-platform/machine_name.h"
#include "drel-platform/named_thread.h"
#include "drel-sync/crypto/pkce.h"
#include "drel-sync/errors/login_error.h"
#include "drel-sync/net/login/app_callback.h"
#include "drel-sync/net/login/callback_server.h"
#include "drel-sync/net/login/device_poll.h"
#include "drel-sync/net/login/oauth_client.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/identity/device_choice.h"
#include "sync/login/login_texts.h"
#include "sync/runner/runner.h"
#include "sync/runner/status.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

// How long the user has to answer a browser or in-app authorization.
constexpr std::chrono::seconds kAuthorizeWindow{300};
constexpr std::size_t kMaxDeviceNameChars = 64;

std::unexpected<std::string> fail(const sync::LoginError& error) { return std::unexpected(sync::user_text(error)); }

// Runs `flow` on the thread "sync-login", which reports its outcome as login `id`; the job the
// flow owns is released with the thread (or at once when the thread cannot start).
template <class Job>
std::expected<void, std::string> start_login_thread(const Runner& runner, std::uint64_t id, Job job,
                                                    sync::LoginOutcome (*flow)(Job)) {
  // The job, the id and the event channel are captured by value, so the thread does not reach into
  // the runner or this stack frame.
  auto owned = std::make_shared<Job>(std::move(job));
  auto started = platform::start_named_thread("sync-login", [owned, flow, id, events = runner.events] {
    sync::LoginOutcome outcome = flow(std::move(*owned));
    // A closed channel means the service is stopping: nobody takes the outcome any more.
    events.send(LoginDone{std::make_shared<LoginOutcome>(LoginOutcome{id, std::move(outcome)})});
  });
  if (!started) return std::unexpected(utils::fill(login_text::kThreadFailed, started.error()));
  started->detach();
  return {};
}

// The start shared by the two flows that send the user to the authorize page. The state and
// the verifier are moved on into the login thread's job, which wipes them.
struct Authorization {
  // A default member value, so each login gets its own fresh state and verifier.
  sync::PkcePair pkce = sync::new_pkce_pair();
  std::string url;
};

Authorization authorize(const sync::AuthServerMetadata& metadata, std::string_view redirect_uri,
                        const sync::LoginClientInfo& client) {
  Authorization out;
  out.url = sync::build_authorize_url(metadata.authorization_endpoint, out.pkce, redirect_uri, client);
  return out;
}

Value url_reply(std::uint64_t id, const std::string& url) {
  Value reply = Value::object();
  reply["id"] = id;
  reply["url"] = url;
  return reply;
}

CommandResult start_device(Runner& runner, std::uint64_t id, const sync::AuthServerMetadata& metadata,
                           const sync::LoginClientInfo& client, LoginJob& login, std::int64_t started_at) {
  auto grant = sync::request_device_code(metadata.device_authorization_endpoint, client);
  if (!grant) return fail(grant.error());
  sync::DevicePollJob job;
  job.token_endpoint = metadata.token_endpoint;
  // The device code goes to the polling thread alone; the status and the reply carry only the user
  // code and where to enter it.
  job.device_code = grant->device_code;
  job.interval = grant->interval;
  job.expires_in = grant->expires_in;
  job.service_base_url = runner.config.service_url;
  job.cancel = login.cancel;
  if (auto started = start_login_thread(runner, id, std::move(job), &sync::poll_device_token); !started) {
    return std::unexpected(started.error());
  }
  // started_at was read before the code was requested, so the shown expiry errs early, not late: a
  // start at 1000 with 900 seconds to live gives 1900.
  const auto expires_in = static_cast<std::int64_t>(grant->expires_in);
  ipc::LoginStatus status = new_login_status(id, "device", "", started_at + expires_in);
  status.user_code = grant->user_code;
  status.verification_uri = grant->verification_uri;
  runner.login.status = std::move(status);
  Value reply = Value::object();
  reply["id"] = id;
  reply["user_code"] = grant->user_code;
  reply["verification_uri"] = grant->verification_uri;
  reply["expires_in"] = grant->expires_in;
  return reply;
}

CommandResult start_app(Runner& runner, std::uint64_t id, const sync::AuthServerMetadata& metadata,
                        const sync::LoginClientInfo& client, LoginJob& login, std::int64_t started_at) {
  Authorization authorization = authorize(metadata, sync::app_redirect_uri(), client);
  // The receiver goes into the thread's job and the sender into login.callback, through which
  // handle_login_callback passes the redirect's url. The other two start functions set no sender,
  // and that command refuses a login without one.
  auto [sender, receiver] = utils::make_channel<std::string>();
  sync::AppCallbackJob job(std::move(receiver));
  // The thread's deadline is on the steady clock, which a change of the system time does not move;
  // the status below needs wall-clock time and gets started_at + 300, so 1000 becomes 1300.
  job.deadline = std::chrono::steady_clock::now() + kAuthorizeWindow;
  job.state = std::move(authorization.pkce.state);
  job.code_verifier = std::move(authorization.pkce.code_verifier);
  job.token_endpoint = metadata.token_endpoint;
  job.service_base_url = runner.config.service_url;
  job.cancel = login.cancel;
  if (auto started = start_login_thread(runner, id, std::move(job), &sync::await_app_callback); !started) {
    return std::unexpected(started.error());
  }
  login.callback = std::move(sender);
  runner.login.status = new_login_status(id, "app", authorization.url, started_at + kAuthorizeWindow.count());
  return url_reply(id, authorization.url);
}

CommandResult start_browser(Runner& runner, std::uint64_t id, const sync::AuthServerMetadata& metadata,
                            const sync::LoginClientInfo& client, LoginJob& login, std::int64_t started_at) {
  // The listener comes first because its port is part of the redirect URI, which in turn goes into
  // the authorize URL.
  auto listener = sync::open_callback_listener();
  if (!listener) return std::unexpected(listener.error());
  const std::string redirect_uri = sync::loopback_redirect_uri(listener->port);
  Authorization authorization = authorize(metadata, redirect_uri, client);
  sync::CallbackJob job;
  job.listener = std::move(*listener);
  job.deadline = std::chrono::steady_clock::now() + kAuthorizeWindow;
  job.state = std::move(authorization.pkce.state);
  job.code_verifier = std::move(authorization.pkce.code_verifier);
  // The token request has to name the same redirect URI as the authorize URL, so the job takes
  // that string along.
  job.redirect_uri = redirect_uri;
  job.token_endpoint = metadata.token_endpoint;
  job.service_base_url = runner.config.service_url;
  job.cancel = login.cancel;
  if (auto started = start_login_thread(runner, id, std::move(job), &sync::serve_login_callback); !started) {
    return std::unexpected(started.error());
  }
  runner.login.status = new_login_status(id, "browser", authorization.url, started_at + kAuthorizeWindow.count());
  return url_reply(id, authorization.url);
}

// Without control characters (C0, DEL, C1), trimmed, cut to its first 64 characters.
std::string clean_device_name(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Dropping single bytes cannot split a character here: each byte of a multi-byte UTF-8
    // character is 0x80 or above.
    if (byte < 0x20 || byte == 0x7f) continue;
    // U+0080-U+009F are the two bytes C2 80-C2 9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // Together with the loop's own step this passes both bytes, so "c", C2 85, "d" becomes "cd".
      ++i;
      continue;
    }
    kept += text[i];
  }
  // Trimmed after the controls are gone, since a control can shield a blank: 01 20 "a" would
  // otherwise keep its leading space.
  const std::string_view trimmed = utils::trim_unicode_whitespace(kept);
  std::size_t end = 0;
  // Counts lead bytes and stops at that of the 65th character, so the cut falls between
  // characters: 70 three-byte characters are cut at byte 192.
  for (std::size_t chars = 0; end < trimmed.size(); ++end) {
    const bool starts_a_character = (static_cast<unsigned char>(trimmed[end]) & 0xc0) != 0x80;
    if (starts_a_character && chars++ == kMaxDeviceNameChars) break;
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace

std::string login_device_name(std::string_view display_name, const std::optional<std::string>& machine_name) {
  std::string name = clean_device_name(display_name);
  if (name.empty() && machine_name) name = clean_device_name(*machine_name);
  if (name.empty()) name = login_text::kThisDevice;
  return name;
}

std::string cancelled_login_text() { return sync::user_text(sync::LoginError::of(sync::LoginError::Kind::Cancelled)); }

CommandResult run_login(Runner& runner, std::uint64_t id, const std::string& method,
                        std::optional<std::string> expected_account) {
  const RunnerConfig& config = runner.config;
  const sync::LoginClientInfo client{login_device_name(
      display_device_name(runner.settings.device_name, config.platform_device_name, config.model_name),
      platform::machine_name())};
  auto metadata = sync::fetch_auth_metadata(config.service_url);
  if (!metadata) return fail(metadata.error());

  LoginJob login{.expected_account = std::move(expected_account), .id = id};
  const std::int64_t started_at = config.clock->unix_seconds();
  // Any method other than "device" and "app" runs the browser flow, so the name must be checked
  // beforehand, as handle_login_start does.
  CommandResult started = method == "device" ? start_device(runner, id, *metadata, client, login, started_at)
                          : method == "app"  ? start_app(runner, id, *metadata, client, login, started_at)
                                             : start_browser(runner, id, *metadata, client, login, started_at);
  if (!started) return started;
  // on_login_done treats an outcome without a matching job as stale and revokes its token, so the
  // job must be in place before the thread's event is handled.
  runner.login.job = std::move(login);
  utils::log_sync(utils::fill(login_text::kLogStarted, method));
  return started;
}

}  // namespace drel::sync_service
