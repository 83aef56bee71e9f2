#pragma once
// StorageBackend over an S3-compatible object store: one bucket, an optional key prefix,
// path-style or virtual-host addressing, every request a freshly presigned URL.
#include <memory>
#include <string>

#include "drel-platform/clock.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/listing_bound.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct S3Config {
  std::string endpoint;  // trimmed of white space by the caller
  std::string region;
  std::string bucket;  // trimmed of white space by the caller
  std::string prefix;
  std::string access_key_id;
  bool path_style = true;
  std::string secret_access_key;
  bool use_env_proxy = true;
  bool skip_cert_verify = false;
  // Stops every request at once and a listing before its next page (the owner's cancel flag); may be null.
  std::shared_ptr<const std::atomic<bool>> cancel;
  HttpLimits limits;
  ListingLimits listing_limits;
  EnvLookup env = process_environment();
  const platform::Clock* clock = nullptr;  // the system clock when null
  HttpExchangeSource exchange_source;      // tests: answers in place of the store
  ~S3Config();
};

class S3Backend final : public StorageBackend {
 public:
  ~S3Backend() override;

  StorageResult<std::vector<ObjectEntry>> list(std::string_view prefix) override;
  StorageResult<std::optional<utils::Bytes>> get(std::string_view key) override;
  StorageResult<bool> get_into(std::string_view key, const ByteSink& sink) override;
  StorageResult<void> put(std::string_view key, utils::ByteView bytes) override;
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<std::optional<ObjectEntry>> stat(std::string_view key) override;
  StorageResult<void> probe() override { return write_read_delete_probe(*this); }

  const std::string& bucket_url() const { return bucket_url_; }
  const std::string& key_prefix() const { return key_prefix_; }
  HttpAgent& agent() { return *agent_; }
  // The URL a request for `key` goes to, signed now (exposed for tests of the signing).
  std::string signed_object_url(std::string_view method, std::string_view key) const;

 private:
  // A GET of the object, its body handed to `sink` when there is one; none when it does not exist.
  FetchedObject fetch(std::string_view key, const ByteSink* sink);
  friend StorageResult<std::unique_ptr<S3Backend>> new_s3_backend(S3Config config);
  S3Backend() = default;
  std::string sign(std::string_view method, std::string_view path,
                   std::vector<std::pair<std::string, std::string>> query) const;

  std::string bucket_url_;   // ends in "/"
  std::string origin_;       // scheme://host[:port] of bucket_url_
  std::string bucket_path_;  // encoded path of bucket_url_, ends in "/"
  std::string host_header_;
  std::string bucket_;
  std::string region_;
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string key_prefix_;
  ListingLimits listing_limits_;
  const platform::Clock* clock_ = nullptr;
  HttpAgentHandle agent_;
};

// Builds the backend, or a Fatal "S3 端点无效: {}" error; nothing is contacted.
StorageResult<std::unique_ptr<S3Backend>> new_s3_backend(S3Config config);

}  // namespace drel::sync
