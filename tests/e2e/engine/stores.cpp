/*
 * Supplies the scenario tests with named ways to open a storage backend. Building the table starts
 * nothing: a server comes up when an opener first needs it, then stays in a function-local static
 * for later calls. Stores that share a server are kept apart by a new path, prefix or account per
 * call. An opener that cannot deliver returns nullptr and leaves the reason in `skip`.
 */
#include "stores.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "backends/folder_backend.h"
#include "backends/memory_backend.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/s3_backend.h"
#include "drel-sync/net/webdav_backend.h"
#include "drel-sync/net/webdav_url.h"
#include "servers/servers.h"
#include "vendor/vendor_control.h"

namespace drel::test {
namespace {

// A folder store that removes its folder when the test is done with it.
class TempFolderBackend : public FolderBackend {
 public:
  explicit TempFolderBackend(std::filesystem::path root) : FolderBackend(root) {}
  ~TempFolderBackend() override {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(root(), ignored);
  }
};

std::unique_ptr<sync::StorageBackend> temp_folder_store() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, the counter separates stores within
  // one: process 4242 gets "drel-engine-store-4242-0", then "drel-engine-store-4242-1".
  auto root = std::filesystem::temp_directory_path() /
              ("drel-engine-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids get reused, so a killed run may have left a folder of this name; the store must
  // start empty.
  std::filesystem::remove_all(root);
  return std::make_unique<TempFolderBackend>(root);
}

std::string unique_name() {
  static std::atomic<int> counter{0};
  return "engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// One server of each kind per test program, started when first needed.
test_servers::ServerProcess* shared_server(bool s3, std::string& skip) {
  static std::unique_ptr<test_servers::ServerProcess> webdav, s3_server;
  // A reference, so that the assignment below fills the static itself. A failed start leaves it
  // empty, and the next call tries again.
  auto& slot = s3 ? s3_server : webdav;
  if (!slot) {
    auto started = s3 ? test_servers::start_s3({}) : test_servers::start_apache_webdav({});
    if (!started) {
      skip = started.error();
      return nullptr;
    }
    slot = std::move(*started);
  }
  // The static keeps ownership; callers only borrow the pointer.
  return slot.get();
}

std::unique_ptr<sync::StorageBackend> webdav_store(std::string& skip) {
  auto* server = shared_server(false, skip);
  if (!server) return nullptr;
  test_servers::Credentials creds;
  std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/dav/" + unique_name();
  sync::AgentOptions options{false, false, sync::url_host(url), nullptr, {}};
  auto backend = std::make_unique<sync::WebdavBackend>(
      sync::WebdavConfig{url, creds.user, creds.password, sync::build_http_agent(options)});
  // The URL ends in a name not used before, so its folder is made here, before a test gets the
  // store.
  if (auto created = backend->create_storage_dir(); !created) {
    skip = "WebDAV folder: " + sync::log_text(created.error());
    return nullptr;
  }
  return backend;
}

std::unique_ptr<sync::StorageBackend> s3_store(std::string& skip) {
  auto* server = shared_server(true, skip);
  if (!server) return nullptr;
  test_servers::S3Keys keys;
  sync::S3Config config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(server->port());
  config.region = "us-east-1";
  config.bucket = keys.bucket;
  // All S3 stores share one bucket, and only this prefix keeps their objects apart.
  config.prefix = unique_name();
  config.access_key_id = keys.access_key_id;
  config.secret_access_key = keys.secret_access_key;
  config.use_env_proxy = false;
  auto backend = sync::new_s3_backend(std::move(config));
  if (!backend) {
    skip = "S3: " + sync::log_text(backend.error());
    return nullptr;
  }
  return std::move(*backend);
}

// The vendor service's test double with its own S3 server; each store is a new account.
std::unique_ptr<sync::StorageBackend> vendor_store(std::string& skip) {
  static std::unique_ptr<test_vendor::VendorService> vendor;
  if (!vendor) {
    auto started = test_vendor::VendorService::start();
    if (!started) {
      skip = started.error();
      return nullptr;
    }
    vendor = std::move(*started);
  }
  return vendor->backend(vendor->new_account());
}

}  // namespace

std::vector<StoreKind> scenario_stores() {
  return {
      {"memory", [](std::string&) { return std::make_unique<MemoryBackend>(); }},
      {"folder", [](std::string&) { return temp_folder_store(); }},
      {"webdav", webdav_store},
      {"s3", s3_store},
      {"vendor", vendor_store},
  };
}

}  // namespace drel::test
