#pragma once
// Plays the input method's core against a built service program: starts it with temporary
// user and state folders and a chosen environment and collects its standard error; the frames
// and the scripted answers to its requests are the shared fake core's (fake_core_base.h).
// Beside them, the service's own messages: hello, commands, settings, shutdown.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fake_core_base.h"

namespace drel::test {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "drel");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct FakeCoreOptions {
  // Default: $DREL_BUILD_DIR/apps/sync/drel_input_sync.
  std::filesystem::path program;
  // Set (or replace) in the program's environment; everything else is inherited...
  std::map<std::string, std::string> env;
  // ...except these, which are removed.
  std::vector<std::string> unset_env = {"DREL_SYNC_API"};
  // Default: a test key file inside the temporary folder, so no real key is ever touched.
  bool isolate_secret_key = true;
};

class FakeCore : public FakeCoreBase {
 public:
  explicit FakeCore(FakeCoreOptions options = {});
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path user_dir() const { return temp_.path() / "user"; }
  std::filesystem::path state_dir() const { return temp_.path() / "state"; }
  pid_t pid() const { return pid_; }

  // ---- to the program ----
  // {"type":"hello", "suffix", "userdata_dir", "state_dir", "settings", "portable"}.
  void send_hello(const Json& settings = Json::object(), std::string_view suffix = "test", bool portable = false);
  void send_command(std::uint64_t id, std::string_view op, const Json& args = nullptr);
  void send_settings(const Json& settings);  // the keys beside "type"
  void send_shutdown();

  // ---- from the program ----
  // The "command_reply" with this id.
  std::optional<Json> reply_to(std::uint64_t id, std::chrono::milliseconds timeout = 10s);

  // ---- the process ----
  // Exit code, or 128 + signal number; none when it is still running at the deadline. Once
  // it returns a code, every frame and log line the program wrote has been collected.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool exited() const;
  std::string log() const;
  bool wait_log(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
  std::vector<std::string> log_lines() const;
  // The log lines with their time stamp removed ("... UTC [sync] text" gives "text").
  std::vector<std::string> log_texts() const;

 private:
  void read_log();

  TempDir temp_;
  pid_t pid_ = -1;
  int log_from_child_ = -1;
  std::optional<int> exit_code_;

  mutable std::mutex log_mutex_;
  mutable std::condition_variable log_changed_;
  std::string log_;
  std::thread log_reader_;
};

// Scripts the answers of a quiet core: nothing is being edited ("data.editSessions" is an
// empty list), every edit may begin and end, every pause and reload is done.
void answer_as_quiet_core(FakeCore& core);

// The path of a built program below $DREL_BUILD_DIR.
std::filesystem::path built_program(std::string_view relative);

}  // namespace drel::test
