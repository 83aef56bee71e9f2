#pragma once
// StorageBackend over the vendor's own sync service. Listing, stat, deletion, usage and the
// format-level raise are API calls; object contents go straight to storage URLs the service
// signs, in batches ahead of a round's transfers, reused until shortly before they expire.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "drel-platform/clock.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/listing_bound.h"
#include "drel-sync/net/official/service_client.h"
#include "drel-sync/net/official/signed_transfers.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct OfficialConfig {
  std::string base_url;  // trimmed, without trailing "/"
  std::string access_token;
  // Stops every request at once and a listing before its next page (the owner's cancel flag); may be null.
  std::shared_ptr<const std::atomic<bool>> cancel;
  HttpLimits limits;
  ListingLimits listing_limits;
  EnvLookup env = process_environment();
  const platform::Clock* clock = nullptr;  // the system clock when null
  ServiceSleep sleep = real_sleep();
  HttpExchangeSource exchange_source;  // tests: answers the API and the storage requests alike
  ~OfficialConfig();
};

class OfficialBackend final : public StorageBackend {
 public:
  explicit OfficialBackend(OfficialConfig config);

  StorageResult<std::vector<ObjectEntry>> list(std::string_view prefix) override;
  StorageResult<std::optional<utils::Bytes>> get(std::string_view key) override;
  StorageResult<bool> get_into(std::string_view key, const ByteSink& sink) override;
  StorageResult<void> put(std::string_view key, utils::ByteView bytes) override;
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<std::optional<ObjectEntry>> stat(std::string_view key) override;
  StorageResult<void> probe() override;
  StorageResult<std::optional<StorageQuota>> quota() override;
  bool wants_presign() const override { return true; }
  StorageResult<void> presign(std::span<const PlannedTransfer> transfers) override;
  StorageResult<std::optional<AccountUsage>> account_usage() override;
  StorageResult<std::optional<std::string>> raise_format_level(std::uint32_t read, std::uint32_t write) override;

  // Signs `specs` in one request and stores every signature (exposed for tests).
  StorageResult<std::vector<SignedRequest>> sign_transfers(const std::vector<TransferSpec>& specs);
  const SignatureCache& signatures() const { return signatures_; }
  const std::string& base_url() const { return connection_.base_url; }
  HttpAgent& agent() { return *connection_.agent; }
  // TCP connections opened so far by the API agent and the storage agents (benchmarks).
  std::uint64_t connections_opened();

 private:
  StorageResult<std::optional<utils::Bytes>> signed_transfer(const TransferSpec& transfer,
                                                             std::optional<utils::ByteView> bytes,
                                                             std::string_view context, const ByteSink* sink = nullptr);
  HttpAgentHandle agent_for_host(const std::string& host);
  StorageResult<AccountUsage> fetch_usage();
  std::int64_t now() const;

  ServiceConnection connection_;
  std::shared_ptr<const std::atomic<bool>> cancel_;
  HttpLimits limits_;
  ListingLimits listing_limits_;
  EnvLookup env_;
  const platform::Clock* clock_;
  std::mutex host_agents_mutex_;
  std::map<std::string, HttpAgentHandle> host_agents_;
  SignatureCache signatures_;
  bool use_env_proxy_ = true;
  bool plain_http_transfers_ = false;  // signed URLs may be plain http (the service is loopback)
  HttpExchangeSource exchange_source_;
};

// The JSON reading of one listed or stat'ed object.
ObjectEntry parse_object_entry(std::string key, const utils::json::Value& value);

}  // namespace drel::sync
