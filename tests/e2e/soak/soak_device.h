#pragma once
// One of the soak's devices: a running drel_input_sync over user and state folders that
// outlive it, played by the fake core as a quiet core. It can be killed at any moment or at
// a chosen request of the core during a round, and started again over the same folders.
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/service_device.h"
#include "soak_ledger.h"

namespace drel::soak {

using test::Json;

class SoakDevice {
 public:
  SoakDevice(std::string name, std::filesystem::path root, Json backend);
  ~SoakDevice();

  const std::string& name() const { return name_; }
  std::filesystem::path user_dir() const { return root_ / "user"; }

  // A new service process over the folders; done once it sent its first status.
  std::expected<void, std::string> start();
  bool running() const;
  std::expected<Json, std::string> command(std::string_view op, const Json& args = nullptr);

  // Kills the process when the core receives its `count`-th request from now (0: never).
  void kill_at_request(int count);
  // The request the last armed kill struck at ("" when it did not strike).
  std::string struck_at() const;
  void kill();

  // Asks for a round; returns the round number to wait for.
  std::expected<std::uint64_t, std::string> ask_round();
  std::expected<Json, std::string> wait_round(std::uint64_t round);

  // The synced files and the conflict copies, skipping the service's hidden files.
  FolderView folder() const;
  std::string read(const std::string& path) const;
  bool exists(const std::string& path) const;
  void write(const std::string& path, const std::string& text) const;
  void remove(const std::string& path) const;
  std::string log_tail(std::size_t lines) const;

 private:
  struct Arm {
    std::atomic<int> left{0};
    std::atomic<pid_t> pid{-1};
    std::mutex mutex;
    std::string struck;
  };

  void keep_log();

  std::string name_;
  std::filesystem::path root_;
  Json backend_;
  std::shared_ptr<Arm> arm_ = std::make_shared<Arm>();
  std::unique_ptr<test::ServiceDevice> service_;
  std::string kept_log_;  // the ended processes' logs, when DREL_SOAK_LOG_DIR asks for them
};

}  // namespace drel::soak
