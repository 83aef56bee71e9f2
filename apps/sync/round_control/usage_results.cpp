/*
 * Keeps the runner's usage figures current, from finished usage reports and from the totals of a
 * provider account. start_usage_task sets the running mark and hands a job to a thread; the result
 * returns through on_usage_done, which clears the mark, stores the result by its type and
 * publishes the status. Reports are cached under a key-check token, and current_usage gives one
 * out only while that token is the present one.
 */
#include "sync/round_control/usage_results.h"

#include <limits>

#include "drel-platform/named_thread.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/identity/library_identity.h"
#include "sync/round/usage_task.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/status.h"

namespace drel::sync_service {
namespace {

constexpr std::int64_t kUsageRetrySecs = 3600;

}  // namespace

// A failure leaves the cached report in place, so the last good figures stay readable beside the
// error.
void store_usage_cache(Runner& runner, std::string library, std::expected<Usage, std::string> result,
                       std::int64_t now) {
  if (!result) {
    utils::log_sync(utils::fill(kUsageFailedText, result.error()));
    runner.usage.error = result.error();
    // A negative time counts as 0, so -5 gives a wait until 3600 and 1000 one until 4600. The
    // limit is tested before adding, so the sum cannot wrap to an early time.
    const std::uint64_t base = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    runner.usage.not_before = base > std::numeric_limits<std::uint64_t>::max() - kUsageRetrySecs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : base + kUsageRetrySecs;
    return;
  }
  Cached cached{std::move(library), std::move(*result)};
  // Written before the move below empties cached. A failed write is only logged; the report still
  // takes effect in memory.
  if (auto written = write_usage_cache(runner.config.state_dir, cached); !written) utils::log_sync(written.error());
  runner.usage.cache = std::move(cached);
  runner.usage.not_before = 0;
  runner.usage.error.reset();
}

void update_provider_usage(Runner& runner, const std::optional<std::string>& library, const sync::AccountUsage& account,
                           std::int64_t now) {
  // Figures fetched for a library that the settings no longer name are dropped whole, account
  // status included.
  if (!library || library != library_id(runner.settings.backend)) return;
  if (auto token = runner.key_check.token) {
    // The remainder stops at 0 when the account is over its quota: 12 used of 10 gives 0.
    ProviderUsage provider{account.used, account.used > account.quota ? 0 : account.quota - account.used,
                           account.quota};
    // The time is left out of the comparison, since a new time alone would rewrite the file on
    // each call.
    const bool same = runner.usage.cache && runner.usage.cache->library == *token &&
                      runner.usage.cache->usage.provider == provider && runner.usage.cache->usage.total == account.used;
    if (!same) {
      Usage report{.computed_at = now, .total = account.used, .provider = provider};
      store_usage_cache(runner, std::move(*token), std::move(report), now);
    }
  }
  // Set even without a token or with unchanged figures, so the account status carries the time of
  // the latest answer.
  runner.usage.official_account = OfficialAccount{account, now};
}

// The pointer looks into the runner's cache, and the next stored report overwrites what it points
// to.
const Usage* current_usage(const Runner& runner) {
  if (!runner.usage.cache) return nullptr;
  auto token = runner.key_check.token;
  return token && *token == runner.usage.cache->library ? &runner.usage.cache->usage : nullptr;
}

void on_usage_done(Runner& runner, const UsageDone& done) {
  runner.usage.running = false;
  const std::int64_t now = static_cast<std::int64_t>(utils::unix_now_secs());
  if (done.outcome) {
    UsageOutcome& outcome = *done.outcome;
    if (auto* account = std::get_if<sync::AccountUsage>(&outcome.result)) {
      update_provider_usage(runner, outcome.library, *account, now);
    } else if (auto* report = std::get_if<Usage>(&outcome.result)) {
      // Moves the report out although the event is const, so an event must be handled only once.
      store_usage_cache(runner, outcome.token, std::move(*report), now);
    } else {
      store_usage_cache(runner, outcome.token, std::unexpected(std::get<UsageFailed>(outcome.result).text), now);
    }
  }
  publish_status(runner);
}

std::expected<void, std::string> start_usage_task(Runner& runner) {
  const bool account_only = runner.settings.backend && runner.settings.backend->is_official();
  auto token = runner.key_check.token;
  auto key = load_sync_key(runner.secrets);
  if (!key) return std::unexpected(key.error());
  if (!runner.secrets.password) return std::unexpected(std::string(kNoCredentialText));
  // Made after the early returns, so a refused start is reported by the returned error alone.
  UsageJob job(UsageResultGuard(runner.events, token.value_or(""), library_id(runner.settings.backend)));
  job.settings = runner.settings;
  job.credential = *runner.secrets.password;
  job.cancel = runner.cancel;
  job.factory = runner.backend_factory;
  job.sync_key = *key;
  job.account_only = account_only;
  // Set before the thread starts and not taken back here: a failed start also ends in a result
  // event, and on_usage_done clears the mark.
  runner.usage.running = true;
  // When the thread cannot start, the job is released here and its guard reports the abort.
  auto started = platform::start_named_thread(
      "sync-usage", [job = std::make_shared<UsageJob>(std::move(job))]() mutable { run_usage_task(std::move(*job)); });
  if (started) started->detach();
  return {};
}

}  // namespace drel::sync_service
