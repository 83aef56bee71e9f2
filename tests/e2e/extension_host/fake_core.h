#pragma once
// Plays the input method's core against the built extension host: starts it with a
// temporary extensions folder, sends messages, reads its status frames over the shared fake
// core's link (fake_core_base.h), collects its log, and reads what each test extension
// recorded.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fake_core_base.h"
#include "drel-platform/process.h"
#include "extension_host/protocol/msg.h"

namespace drel::ext_host::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The frame link is the shared one; only the host's own messages are shown to the tests.
class FakeCore : private test::FakeCoreBase {
 public:
  FakeCore();
  ~FakeCore();

  const fs::path& root() const { return root_; }
  fs::path extensions_dir() const { return root_ / "extensions"; }
  fs::path log_dir() const { return root_ / "logs"; }
  fs::path record_path(const std::string& id) const { return root_ / (id + ".rec"); }

  // An extension folder holding a copy of the test extension and a manifest that starts it
  // with `args` (and "--record" of its own file first). `extra` is appended to the manifest.
  void add_extension(const std::string& id, const std::vector<std::string>& args, const std::string& extra = "");
  void write_manifest(const std::string& id, const std::string& text);

  // Starts the host; without `args`, "--extensions-dir" and "--log-dir" of this core.
  void start(std::optional<std::vector<std::string>> args = std::nullopt);
  void send(const Msg& msg);
  void send_raw(const std::string& bytes);
  void close_input();
  pid_t host_pid() const { return host_->process.pid(); }

  // Waits for a status frame that `pred` accepts (also among those already received).
  std::optional<Status> wait_status(const std::function<bool(const Status&)>& pred,
                                    std::chrono::milliseconds timeout = 10s);
  std::vector<Status> statuses();
  // The state of `id` in the latest status, or "".
  std::string last_state(const std::string& id);

  std::string log();
  bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  std::size_t log_count(const std::string& needle);

  // The host's exit code, or none when it did not exit in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

  std::vector<std::string> record(const std::string& id);
  bool wait_record(const std::string& id, const std::function<bool(const std::vector<std::string>&)>& pred,
                   std::chrono::milliseconds timeout = 10s);
  // Received frame bodies (not the marker lines) of `id`.
  std::vector<JsonValue> frames(const std::string& id);

 private:
  fs::path root_;
  std::optional<platform::LaunchedChild> host_;
};

// A grant entry for a config.
ExtensionGrant grant(const std::string& id, std::vector<std::string> caps, JsonMap options = {});
Config config(std::vector<ExtensionGrant> grants);
KeyEvent key_event(std::uint64_t ts, std::string app = "app");

// Polls `pred` every 10 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace drel::ext_host::e2e
