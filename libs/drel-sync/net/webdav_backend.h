#pragma once
// StorageBackend over a WebDAV server with basic authentication: keys map to URLs below the
// configured folder; uploads create missing parent folders; listings walk PROPFIND Depth 1.
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/listing_bound.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct WebdavConfig {
  std::string url;  // already normalised (normalize_webdav_url) and starting with http:// or https://
  std::string user;
  std::string password;
  HttpAgentHandle agent;  // its cancel flag stops every request at once and a listing between folders
  ListingLimits listing_limits;
  ~WebdavConfig();
};

class WebdavBackend final : public StorageBackend {
 public:
  explicit WebdavBackend(WebdavConfig config);
  ~WebdavBackend() override;

  StorageResult<std::vector<ObjectEntry>> list(std::string_view prefix) override;
  StorageResult<std::optional<utils::Bytes>> get(std::string_view key) override;
  StorageResult<bool> get_into(std::string_view key, const ByteSink& sink) override;
  StorageResult<void> put(std::string_view key, utils::ByteView bytes) override;
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<std::optional<ObjectEntry>> stat(std::string_view key) override;
  StorageResult<void> probe() override { return write_read_delete_probe(*this); }
  StorageResult<bool> storage_dir_exists() override;
  StorageResult<void> create_storage_dir() override;
  StorageResult<std::optional<StorageQuota>> quota() override;

  const std::string& base_url() const { return base_url_; }
  const std::string& base_path() const { return base_path_; }
  HttpAgent& agent() { return *agent_; }

 private:
  // A GET of the object, its body handed to `sink` when there is one; none when it does not exist.
  FetchedObject fetch(std::string_view key, const ByteSink* sink);
  HttpRequest request(std::string method, std::string_view key) const;
  HttpRequest request_to(std::string method, std::string url) const;
  StorageResult<void> put_once(std::string_view key, utils::ByteView bytes);
  bool known(const std::string& folder);
  void remember(const std::string& folder);

  std::string base_url_;
  std::string base_path_;
  std::string authorization_;
  HttpAgentHandle agent_;
  ListingLimits listing_limits_;
  std::mutex known_mutex_;
  std::set<std::string> known_collections_;
};

}  // namespace drel::sync
