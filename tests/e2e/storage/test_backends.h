#pragma once
// Backends of the storage tests, built on the launcher's servers, each test in a fresh folder
// (WebDAV) or key prefix (S3) of a server shared by the whole test program.
#include <functional>
#include <memory>
#include <string>

#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/s3_backend.h"
#include "drel-sync/net/webdav_backend.h"
#include "drel-sync/net/webdav_url.h"
#include "servers/servers.h"
#include "vendor/vendor_control.h"

namespace drel::storage_tests {

enum class ServerKind { Apache, Nginx, QuotaWebdav, S3, Fault, Vendor };

// Started on first use, stopped when the test program ends.
test_servers::ServerProcess& shared_server(ServerKind kind);

// The vendor service's test double in front of the shared S3 server.
test_vendor::VendorService& shared_vendor();

// A name unique within this test program, for folders and prefixes.
std::string unique_name(const std::string& tag);

std::unique_ptr<sync::WebdavBackend> make_webdav(const std::string& url, const std::string& user,
                                                 const std::string& password, bool skip_cert = false,
                                                 sync::HttpLimits limits = {}, const sync::EnvLookup& env = nullptr);

struct S3Options {
  std::string endpoint;
  bool path_style = true;
  std::string prefix;
  std::string secret;  // the server's when empty
  sync::HttpLimits limits = {};
};
std::unique_ptr<sync::S3Backend> make_s3(const S3Options& options);

// The origin "http://127.0.0.1:<port>" of a shared server.
std::string origin_of(ServerKind kind);

}  // namespace drel::storage_tests
