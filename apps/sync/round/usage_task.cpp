/*
 * Counts what a store holds, or asks the service for the account's figures, and sends the outcome
 * to the main loop as one event. run_usage_task builds the backend, takes one of the two paths and
 * passes the outcome to the job's guard. The guard gives up its sender on the first send, so a
 * later send does nothing, and its destructor reports an abort if nothing went out.
 */
#include "sync/round/usage_task.h"

#include "drel-platform/secret_buffer.h"
#include "drel-sync/engine/usage.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/net/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"

namespace drel::sync_service {
namespace {

Usage report_of(const sync::StorageUsage& counted) {
  Usage usage;
  usage.total = counted.total;
  usage.blobs = counted.blobs;
  usage.blobs_unreferenced = counted.blobs_unreferenced;
  usage.devices = counted.devices;
  usage.other = counted.other;
  usage.resources = counted.resources;
  return usage;
}

}  // namespace

UsageResultGuard::UsageResultGuard(EventSender events, std::string token, std::optional<std::string> library)
    : events_(std::move(events)), token_(std::move(token)), library_(std::move(library)) {}

UsageResultGuard::~UsageResultGuard() {
  if (events_) send(UsageFailed{std::string(kUsageAbortedText)});
}

void UsageResultGuard::send(std::variant<UsageFailed, Usage, sync::AccountUsage> result) {
  if (!events_) return;
  // Moving out of an optional leaves it engaged, so the reset is what keeps the destructor from
  // sending a second result.
  EventSender events = std::move(*events_);
  events_.reset();
  auto outcome = std::make_shared<UsageOutcome>(UsageOutcome{token_, library_, std::move(result)});
  (void)events.send(UsageDone{std::move(outcome)});  // a closed channel drops it
}

// The guard is the job's first member and so is destroyed last: an abort report goes out after the
// credential is wiped.
UsageJob::~UsageJob() { platform::wipe(credential); }

std::expected<Usage, std::string> query_usage(sync::StorageBackend& backend, const sync::SecretKey& sync_key,
                                              const std::function<bool()>& cancelled) {
  auto counted = sync::compute_storage_usage(backend, sync_key, cancelled);
  if (!counted) return std::unexpected(user_text(counted.error()));
  Usage usage = report_of(*counted);
  auto quota = backend.quota();
  // A failed quota query is only logged, and the counted report is still returned without provider
  // figures. A backend that answers with no quota leaves them unset too, but logs nothing.
  if (!quota) {
    utils::log_sync(utils::fill(kQuotaFailedText, sync::user_text(quota.error())));
  } else if (*quota) {
    usage.provider = ProviderUsage{(*quota)->used, (*quota)->available, (*quota)->total};
  }
  usage.computed_at = static_cast<std::int64_t>(utils::unix_now_secs());
  return usage;
}

void run_usage_task(UsageJob job) {
  std::variant<UsageFailed, Usage, sync::AccountUsage> result = UsageFailed{};
  {
    // A null or empty factory yields the same error type as a failed build, so one check covers
    // both.
    sync::BackendOrText backend = job.factory && *job.factory
                                      ? (*job.factory)(job.settings, job.credential)
                                      : sync::BackendOrText(std::unexpected(std::string(sync::net_text::kNoBackend)));
    if (!backend) {
      result = UsageFailed{backend.error()};
    } else if (job.account_only) {
      auto account = (*backend)->account_usage();
      if (!account) {
        result = UsageFailed{sync::user_text(account.error())};
      } else if (!*account) {
        result = UsageFailed{std::string(kNoAccountUsageText)};
      } else {
        result = std::move(**account);
      }
    } else {
      // The lambda holds its own share of the flag; a null flag means the count is never
      // cancelled.
      auto cancel = job.cancel;
      auto report =
          query_usage(**backend, job.sync_key, [cancel] { return cancel && cancel->load(std::memory_order_acquire); });
      if (report) {
        result = std::move(*report);
      } else {
        result = UsageFailed{std::move(report.error())};
      }
    }
  }  // the backend is released before the result goes out
  job.result.send(std::move(result));
}

}  // namespace drel::sync_service
