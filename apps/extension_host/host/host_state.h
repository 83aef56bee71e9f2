#pragma once
// The state the core loop shares with "supervise" and the extensions' reader threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drel-platform/clock.h"
#include "drel-platform/process.h"
#include "drel-platform/process_job.h"
#include "drel-supervise/crash_window.h"
#include "drel-supervise/stop_thread.h"
#include "drel-supervise/wake_group.h"
#include "extension_host/host/host_args.h"
#include "extension_host/link/extension_io.h"
#include "extension_host/manifest/manifest.h"

namespace drel::ext_host {

enum class ExtensionState { Starting, Running, Backoff, Tripped, Invalid };

std::string_view state_text(ExtensionState state);

// What is needed to build the command of each start.
struct CommandFactory {
  std::filesystem::path program;
  std::string id;
  std::vector<std::string> args;
  std::filesystem::path folder;
};

inline constexpr std::uintmax_t kLogLimit = 1'048'576;

struct SupervisedProcess {
  std::optional<platform::ChildProcess> child;
  supervise::CrashWindow crash_window;
  std::optional<std::filesystem::path> log_path;
  std::uintmax_t log_limit = kLogLimit;
  std::optional<std::chrono::steady_clock::time_point> next_start;
  CommandFactory factory;
  std::optional<platform::JobHandle> job;
  bool autostart = true;
};

struct ExtensionRecord {
  std::optional<SupervisedProcess> process;  // absent exactly when invalid
  std::optional<ExtensionManifest> manifest;
  std::optional<std::string> error;
  JsonMap options;  // as the core sent them
  std::shared_ptr<ExtensionIo> io;
  std::uint32_t restarts = 0;
  ExtensionState state = ExtensionState::Starting;
  CapabilitySet grant = 0;
};

// A stop in progress, kept so that a new process for the same id waits for it, and so
// that the host's own stop can wait for all of them.
struct PendingStop {
  std::string id;
  supervise::StopThread thread;
};

struct Registry {
  std::map<std::string, ExtensionRecord> records;  // by id, in byte order
  std::vector<PendingStop> stops;                  // in the order they were started
};

class HostState {
 public:
  HostState(HostArgs args, std::optional<platform::JobHandle> job, int core_out_fd,
            platform::Clock& clock = platform::system_clock())
      : args(std::move(args)), job(std::move(job)), core_out_fd(core_out_fd), clock(clock) {}

  const HostArgs args;
  const std::shared_ptr<ReplaySlots> replay = std::make_shared<ReplaySlots>();
  const std::optional<platform::JobHandle> job;

  std::mutex registry_mutex;
  Registry registry;

  std::mutex core_writer_mutex;
  const int core_out_fd;

  std::atomic<bool> shutdown{false};
  // Also read by the extensions' writer threads, which may outlive the host's state: a clock
  // given here must live as long as the process.
  platform::Clock& clock;

  // The writers of all extensions, woken together for each relayed event.
  const std::shared_ptr<supervise::WakeGroup> writer_wakes = std::make_shared<supervise::WakeGroup>();

  // The links that events are relayed to, in id order. Republished whenever a record's link
  // changes and read without the registry lock, so relaying never waits for the supervisor
  // (which holds that lock while it starts processes).
  using RelayTargets = std::vector<std::shared_ptr<ExtensionIo>>;
  // Call with the registry lock held.
  void publish_relay_targets() {
    auto targets = std::make_shared<RelayTargets>();
    for (const auto& [id, record] : registry.records)
      if (record.io) targets->push_back(record.io);
    std::lock_guard lock(relay_mutex_);
    relay_targets_ = std::move(targets);
  }
  std::shared_ptr<const RelayTargets> relay_targets() const {
    std::lock_guard lock(relay_mutex_);
    return relay_targets_;
  }

 private:
  mutable std::mutex relay_mutex_;
  std::shared_ptr<const RelayTargets> relay_targets_ = std::make_shared<RelayTargets>();
};

}  // namespace drel::ext_host
