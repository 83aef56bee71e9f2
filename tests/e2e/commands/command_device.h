#pragma once
// What the command black-box tests share: one Apache WebDAV server for the program, a
// fresh library folder per test, and one installation of the sync service driven by the
// fake core, with a command helper that waits for the reply.
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/service_device.h"
#include "drel-sync/net/backend_factory.h"
#include "servers/servers.h"

namespace drel::test {

namespace fs = std::filesystem;
inline const test_servers::Credentials kCreds;

// One server for the whole program, each test in a folder of its own.
inline test_servers::Started& apache() {
  static test_servers::Started server = test_servers::start_apache_webdav(kCreds);
  return server;
}

inline std::string fresh_library_url() {
  static std::atomic<int> counter{0};
  return "http://127.0.0.1:" + std::to_string((*apache())->port()) + "/dav/lib-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

inline Json webdav_backend(const std::string& url) {
  return Json{{"type", "webdav"}, {"url", url}, {"user", kCreds.user}};
}

// Manual mode: no round starts unless a test asks for one.
inline Json settings_for(const Json& backend, const std::string& device_name) {
  return Json{{"enabled", true}, {"mode", "manual"}, {"device_name", device_name}, {"backend", backend}};
}

// The store as another client sees it, for looking at and planting objects.
inline std::unique_ptr<sync::StorageBackend> direct_store(const std::string& url) {
  ipc::SyncSettings settings;
  settings.backend = ipc::Backend{ipc::WebdavBackend{url, kCreds.user}};
  auto backend = sync::make_backend(settings, kCreds.password, "");
  if (!backend) throw std::runtime_error(backend.error());
  return std::move(*backend);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `root` by relative path: a file's bytes, "<folder>" or "<link> target",
// so that a comparison shows any file written, replaced, added or removed.
inline std::map<std::string, std::string> folder_snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      entries[relative] = "<link> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "<folder>";
    } else {
      entries[relative] = read_file(it->path());
    }
  }
  return entries;
}

// One installation of the service, started with its settings; every command gets an id of
// its own and the reply is waited for.
class Device {
 public:
  Device(const Json& backend, const std::string& name) : service_(name) {
    std::ofstream(service_.user_dir() / "default.custom.yaml") << "patch: {}\n";
    started_ = service_.hello(settings_for(backend, name)).has_value();
  }

  bool started() const { return started_; }
  FakeCore& core() { return service_.core(); }

  // The reply's "result", or its "error" text as a JSON string.
  Json run(std::string_view op, const Json& args = nullptr) { return service_.outcome(op, args); }
  Json ok(std::string_view op, const Json& args = nullptr) {
    Json result = run(op, args);
    EXPECT_TRUE(result.is_object()) << op << ": " << result.dump();
    return result;
  }

  std::vector<std::string> device_ids() {
    std::vector<std::string> ids;
    Json listed = ok("list_devices");
    for (const Json& device : listed["devices"]) ids.push_back(device["id"]);
    return ids;
  }

  std::string user_file() const { return read_file(service_.user_dir() / "default.custom.yaml"); }

 private:
  ServiceDevice service_;
  bool started_ = false;
};

class CommandsOverWebdav : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apache()) GTEST_SKIP() << apache().error();
    url_ = fresh_library_url();
  }
  std::string url_;
};

}  // namespace drel::test
