#pragma once
// The storage-usage task: builds the report on the thread "sync-usage" (or asks the vendor
// service for the account's usage) and hands exactly one result to the main loop.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/net/storage_backend.h"
#include "sync/events/runner_event.h"
#include "sync/local/usage_cache.h"
#include "sync/storage/backend_factory.h"

namespace drel::sync_service {

struct UsageFailed {
  std::string text;
  bool operator==(const UsageFailed&) const = default;
};

// What the thread reports: the token and library the job was made for, and its outcome.
struct UsageOutcome {
  std::string token;
  std::optional<std::string> library;
  std::variant<UsageFailed, Usage, sync::AccountUsage> result;
};

// Holds the event sender until the one result is sent; a job released without having sent
// it reports "统计异常中止" instead, so the runner never waits for ever.
class UsageResultGuard {
 public:
  UsageResultGuard(EventSender events, std::string token, std::optional<std::string> library);
  UsageResultGuard(UsageResultGuard&& other) noexcept
      : events_(std::exchange(other.events_, std::nullopt)),
        token_(std::move(other.token_)),
        library_(std::move(other.library_)) {}
  UsageResultGuard& operator=(UsageResultGuard&&) = delete;
  ~UsageResultGuard();
  void send(std::variant<UsageFailed, Usage, sync::AccountUsage> result);

 private:
  std::optional<EventSender> events_;
  std::string token_;
  std::optional<std::string> library_;
};

struct UsageJob {
  UsageResultGuard result;
  ipc::SyncSettings settings;
  std::string credential;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<const BackendFactory> factory;
  sync::SecretKey sync_key;
  bool account_only = false;

  UsageJob(UsageResultGuard guard) : result(std::move(guard)) {}
  UsageJob(UsageJob&&) = default;
  ~UsageJob();
};

// The full report of a WebDAV or S3 store, or the user text of why there is none.
std::expected<Usage, std::string> query_usage(sync::StorageBackend& backend, const sync::SecretKey& sync_key,
                                              const std::function<bool()>& cancelled);

// Body of "sync-usage".
void run_usage_task(UsageJob job);

inline constexpr std::string_view kUsageAbortedText = "统计异常中止";
inline constexpr std::string_view kNoAccountUsageText = "服务端没有返回用量";
inline constexpr const char* kQuotaFailedText = "读取存储配额失败: {}";

}  // namespace drel::sync_service
