#pragma once
// A runner for command tests: WebDAV settings, a memory store that every backend the
// runner opens forwards to (so the test can look at it afterwards), scripted answers for
// the optional store operations, and the log captured.
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "backends/memory_backend.h"
#include "drel-platform/testing/memory_secret_store.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-utils/log.h"
#include "sync/commands/command_result.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/testing/test_runner.h"

namespace drel::sync_service::testing {

// What the forwarded store answers for the operations the memory backend leaves default.
struct StoreScript {
  sync::StorageResult<bool> dir_exists = true;
  sync::StorageResult<void> create_dir = {};
  sync::StorageResult<std::optional<sync::AccountUsage>> account = std::nullopt;
  int dirs_created = 0;
};

class ForwardingBackend final : public sync::StorageBackend {
 public:
  ForwardingBackend(std::shared_ptr<test::MemoryBackend> inner, std::shared_ptr<StoreScript> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  sync::StorageResult<std::vector<sync::ObjectEntry>> list(std::string_view p) override { return inner_->list(p); }
  sync::StorageResult<std::optional<utils::Bytes>> get(std::string_view k) override { return inner_->get(k); }
  sync::StorageResult<void> put(std::string_view k, utils::ByteView b) override { return inner_->put(k, b); }
  sync::StorageResult<void> remove(std::string_view k) override { return inner_->remove(k); }
  sync::StorageResult<std::optional<sync::ObjectEntry>> stat(std::string_view k) override { return inner_->stat(k); }
  sync::StorageResult<void> probe() override { return inner_->probe(); }
  sync::StorageResult<bool> storage_dir_exists() override { return script_->dir_exists; }
  sync::StorageResult<void> create_storage_dir() override {
    if (script_->create_dir) {
      ++script_->dirs_created;
      script_->dir_exists = true;
    }
    return script_->create_dir;
  }
  sync::StorageResult<std::optional<sync::AccountUsage>> account_usage() override { return script_->account; }

 private:
  std::shared_ptr<test::MemoryBackend> inner_;
  std::shared_ptr<StoreScript> script_;
};

class LogCapture {
 public:
  LogCapture() {
    utils::set_stderr_sink_for_tests([this](std::string_view t) { text += t; });
  }
  ~LogCapture() { utils::set_stderr_sink_for_tests({}); }
  bool has(std::string_view part) const { return text.find(part) != std::string::npos; }
  std::string text;
};

inline ipc::SyncSettings webdav_settings(std::string url = "https://dav.example.com/sync") {
  ipc::SyncSettings s;
  s.enabled = true;
  s.backend = ipc::Backend{ipc::WebdavBackend{std::move(url), "me"}};
  return s;
}

// The failure a command handler answers with `text`.
inline std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

inline const sync::SecretKey& test_key() {
  static const sync::SecretKey key = sync::SecretKey::from(utils::Bytes(32, 11)).value();
  return key;
}

class CommandFixture {
 public:
  explicit CommandFixture(ipc::SyncSettings settings = webdav_settings()) : t_(std::move(settings)) {
    runner().backend_factory = std::make_shared<const BackendFactory>(
        [store = store, script = script](const ipc::SyncSettings&, const std::string& secret) -> sync::BackendOrText {
          if (secret == "refused") return std::unexpected(std::string("factory refused"));
          return std::unique_ptr<sync::StorageBackend>(new ForwardingBackend(store, script));
        });
  }

  Runner& runner() { return t_.runner(); }
  RecordingCoreLink& link() { return t_.link(); }
  const TestRunner& test_runner() const { return t_; }
  platform::MemorySecretStore& secret_store() {
    return static_cast<platform::MemorySecretStore&>(*runner().config.secret_store);
  }

  // A credential, and optionally a key, as if stored earlier.
  void with_password(std::string password = "pw") { runner().secrets.password = std::move(password); }
  void with_key(const sync::SecretKey& key = test_key()) {
    runner().secrets.dek = sync::key_to_base64(key);
    refresh_key_check(runner());
  }

  CommandResult run(CommandHandler handler, utils::json::Value args = nullptr) { return handler(runner(), args); }

  // Waits for the background usage count to report, so that its thread never outlives the
  // test. False when no report came within the wait.
  bool await_usage_report() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto got = t_.receiver().recv_until(deadline);
      const auto* event = std::get_if<RunnerEvent>(&got);
      if (event == nullptr) return false;
      if (std::holds_alternative<UsageDone>(*event)) return true;
    }
  }

  // The runner's user folder, and files in it by relative path.
  std::filesystem::path user() { return runner().config.user_dir; }
  void put(const std::string& path, std::string_view text) {
    std::filesystem::create_directories((user() / path).parent_path());
    std::ofstream(user() / path) << text;
  }
  std::string read(const std::string& path) {
    std::ifstream in(user() / path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<test::MemoryBackend> store = std::make_shared<test::MemoryBackend>();
  std::shared_ptr<StoreScript> script = std::make_shared<StoreScript>();

 private:
  TestRunner t_;
};

}  // namespace drel::sync_service::testing
