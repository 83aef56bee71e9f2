#include "sync/commands/login_commands.h"

#include <algorithm>
#include <array>

#include "drel-platform/secret_buffer.h"
#include "sync/commands/args.h"
#include "sync/commands/login_flow.h"
#include "sync/login/login_texts.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

constexpr std::array<std::string_view, 3> kMethods = {"browser", "device", "app"};

}  // namespace

CommandResult handle_login_start(Runner& runner, const Value& args) {
  const std::optional<std::string> method = text_arg(args, "method");
  if (!method || std::ranges::find(kMethods, *method) == kMethods.end()) {
    return std::unexpected(std::string(login_text::kBadMethod));
  }
  std::optional<std::string> expected = non_empty_text_arg(args, "expect_account");
  // A login still running is replaced; its thread will report a result nobody takes.
  cancel_login(runner);
  const std::uint64_t id = ++runner.login.counter;
  CommandResult started = run_login(runner, id, *method, std::move(expected));
  if (!started) log_login_failure(runner, *method, started.error());
  return started;
}

CommandResult handle_login_callback(Runner& runner, const Value& args) {
  std::optional<std::string> url = text_arg(args, "url");
  if (!url) return std::unexpected(std::string(login_text::kMissingUrl));
  // The redirect carries the authorization code: what the login thread does not take is wiped.
  const platform::WipeAtExit wipe_url(*url);
  if (!runner.login.job || !runner.login.job->callback) return std::unexpected(std::string(login_text::kNoAppLogin));
  // The app login's thread has ended and its result is on the way.
  if (!runner.login.job->callback->send_or_keep(*url)) return std::unexpected(std::string(login_text::kLoginOver));
  return ok();
}

CommandResult handle_login_cancel(Runner& runner, const Value&) {
  const bool was_running = cancel_login(runner);
  const bool was_parked = runner.login.parked.has_value();
  revoke_parked_login(runner);
  if (was_running || was_parked) {
    const std::string method = runner.login.status ? runner.login.status->method : std::string();
    log_login_failure(runner, method, cancelled_login_text());
  }
  return ok();
}

}  // namespace drel::sync_service
