#include "test_backends.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace drel::storage_tests {
namespace {

std::recursive_mutex servers_mutex;
std::map<ServerKind, std::unique_ptr<test_servers::ServerProcess>>& servers() {
  static auto* map = new std::map<ServerKind, std::unique_ptr<test_servers::ServerProcess>>();
  return *map;
}

// Stops every shared server when the test program ends.
class StopServers : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(servers_mutex);
    servers().clear();
  }
};
[[maybe_unused]] auto* const kStopServers = ::testing::AddGlobalTestEnvironment(new StopServers);

}  // namespace

test_servers::ServerProcess& shared_server(ServerKind kind) {
  std::lock_guard lock(servers_mutex);
  auto& slot = servers()[kind];
  if (!slot) {
    test_servers::Started started;
    switch (kind) {
      case ServerKind::Apache: started = test_servers::start_apache_webdav({}); break;
      case ServerKind::Nginx: started = test_servers::start_nginx_webdav({}); break;
      case ServerKind::QuotaWebdav: started = test_servers::start_quota_webdav({}, 4 * 1024 * 1024); break;
      case ServerKind::S3: started = test_servers::start_s3({}); break;
      case ServerKind::Fault: started = test_servers::start_fault_server("[]"); break;
      case ServerKind::Vendor: {
        // The S3 server it fronts is another shared server (the lock is recursive).
        const int s3_port = shared_server(ServerKind::S3).port();
        started = test_servers::start_vendor_service(s3_port, {});
        break;
      }
    }
    if (!started) {
      ADD_FAILURE() << "test server did not start: " << started.error();
      std::abort();
    }
    slot = std::move(*started);
  }
  return *slot;
}

test_vendor::VendorService& shared_vendor() {
  static test_vendor::VendorService* vendor =
      new test_vendor::VendorService(shared_server(ServerKind::Vendor).port(), shared_server(ServerKind::S3).port());
  return *vendor;
}

std::string unique_name(const std::string& tag) {
  static std::atomic<int> counter{0};
  return tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::string origin_of(ServerKind kind) { return "http://127.0.0.1:" + std::to_string(shared_server(kind).port()); }

std::unique_ptr<sync::WebdavBackend> make_webdav(const std::string& url, const std::string& user,
                                                 const std::string& password, bool skip_cert, sync::HttpLimits limits,
                                                 const sync::EnvLookup& env) {
  sync::AgentOptions options{true, skip_cert, sync::url_host(url), nullptr, limits};
  auto agent = env ? sync::build_http_agent(options, env) : sync::build_http_agent(options);
  return std::make_unique<sync::WebdavBackend>(sync::WebdavConfig{url, user, password, std::move(agent)});
}

std::unique_ptr<sync::S3Backend> make_s3(const S3Options& o) {
  test_servers::S3Keys keys;
  sync::S3Config config;
  config.endpoint = o.endpoint;
  config.region = "us-east-1";
  config.bucket = keys.bucket;
  config.prefix = o.prefix;
  config.access_key_id = keys.access_key_id;
  config.path_style = o.path_style;
  config.secret_access_key = o.secret.empty() ? keys.secret_access_key : o.secret;
  config.limits = o.limits;
  auto backend = sync::new_s3_backend(std::move(config));
  if (!backend) {
    ADD_FAILURE() << backend.error().text;
    return nullptr;
  }
  return std::move(*backend);
}

}  // namespace drel::storage_tests
