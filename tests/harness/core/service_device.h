#pragma once
// One installation of the sync service played by the fake core, for the demonstration, the
// benchmarks and the black-box tests: its own user and state folders, the core's requests
// answered as a quiet core answers them, commands with their replies, and rounds waited for
// through the status frames. Failures come back as texts, never as assertions.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fake_core.h"

namespace drel::test {

// A user folder and a state folder that outlive one service process, so another can start
// over them (with the same secret key file in the fake core's options).
struct DeviceFolders {
  std::filesystem::path user;
  std::filesystem::path state;
};

class ServiceDevice {
 public:
  // Starts the service process, over the fake core's own empty folders unless `folders` are
  // given; nothing is sent until `hello`, so files can be put into the user folder first.
  explicit ServiceDevice(std::string label, FakeCoreOptions options = {},
                         std::optional<DeviceFolders> folders = std::nullopt);
  ~ServiceDevice();
  ServiceDevice(const ServiceDevice&) = delete;
  ServiceDevice& operator=(const ServiceDevice&) = delete;

  const std::string& label() const { return label_; }
  FakeCore& core() { return core_; }
  const FakeCore& core() const { return core_; }
  pid_t pid() const { return core_.pid(); }
  std::filesystem::path user_dir() const { return folders_ ? folders_->user : core_.user_dir(); }
  std::filesystem::path state_dir() const { return folders_ ? folders_->state : core_.state_dir(); }

  // The "hello" frame with these settings; done once the first status frame arrived, which
  // it takes off the fake core's frame queue (with the frames of other types before it).
  std::expected<void, std::string> hello(const Json& settings);
  void send_settings(const Json& settings);

  // A command's "result", or its "error" text (or why no reply came) as the error.
  std::expected<Json, std::string> command(std::string_view op, const Json& args = nullptr);
  // The same as one JSON value, for tests that compare replies whole: the "result", or the
  // error text as a JSON string.
  Json outcome(std::string_view op, const Json& args = nullptr);

  // Asks for a round with sync_now and waits for the status frame of the round that serves
  // the request (the reply's ticket), after which the device is no longer syncing.
  std::expected<Json, std::string> sync();
  // Waits for the first status frame whose "round" is at least `round` and that does not
  // show a round running.
  std::expected<Json, std::string> wait_round(std::uint64_t round);

  // The last status frame received (an empty object before the first).
  Json status() const;
  // The status frames received since the previous call, in order.
  std::vector<Json> new_status_frames();
  // The log lines of the service (time stamps removed) that begin with `prefix`, in order.
  std::vector<std::string> log_texts_starting(std::string_view prefix) const;

  void write(const std::string& path, const std::string& content) const;
  std::optional<std::string> read(const std::string& path) const;
  // Relative paths of the user folder's files, sorted.
  std::vector<std::string> files() const;

  // Sends "shutdown" and waits for the exit code (128 + signal for a signal).
  std::optional<int> stop();

  std::chrono::milliseconds command_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds round_timeout = std::chrono::seconds(180);
  // Asked while waiting; a false answer ends the wait (the caller was interrupted).
  std::function<bool()> keep_going;

 private:
  // Why the service can no longer answer, when it has ended.
  std::optional<std::string> ended();

  std::string label_;
  FakeCore core_;
  std::optional<DeviceFolders> folders_;
  std::uint64_t next_id_ = 1;
  std::size_t frames_seen_ = 0;
};

}  // namespace drel::test
