#pragma once
// A runner for unit tests: a temporary state and user folder, a core link that records every
// frame sent, no secret store unless the test gives one, and a time of construction.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drel-platform/testing/memory_secret_store.h"
#include "sync/core/core_link.h"
#include "sync/runner/runner.h"
#include "sync/runner/runner_start.h"

namespace drel::sync_service::testing {

// Records frames sent; requests fail at once unless the test gave their method an answer.
class RecordingCoreLink : public CoreLink {
 public:
  ReplyOutcome core_request(std::string_view method, utils::json::Value) override {
    std::lock_guard lock(mutex_);
    auto answer = answers_.find(std::string(method));
    if (answer != answers_.end()) return answer->second;
    return std::unexpected("no core in this test: " + std::string(method));
  }
  // Every later request of `method` gets `reply`.
  void answer(const std::string& method, utils::json::Value reply) {
    std::lock_guard lock(mutex_);
    answers_[method] = std::move(reply);
  }
  void core_send(const ipc::FromSync& message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
  }

  std::vector<ipc::FromSync> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<ipc::SyncStatus> statuses() const {
    std::vector<ipc::SyncStatus> out;
    for (const auto& m : sent()) {
      if (auto* s = std::get_if<ipc::StatusMsg>(&m.body)) out.push_back(s->status);
    }
    return out;
  }
  std::vector<ipc::CommandReplyMsg> replies() const {
    std::vector<ipc::CommandReplyMsg> out;
    for (const auto& m : sent()) {
      if (auto* r = std::get_if<ipc::CommandReplyMsg>(&m.body)) out.push_back(*r);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ipc::FromSync> sent_;
  std::map<std::string, utils::json::Value> answers_;
};

class TestRunner {
 public:
  // `clock` (kept by the caller) replaces the system clock when given.
  explicit TestRunner(ipc::SyncSettings settings = {}, platform::Clock* clock = nullptr) {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("drel-runner-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "user");
    auto [tx, rx] = utils::make_channel<RunnerEvent>();
    receiver_ = std::make_unique<EventReceiver>(std::move(rx));
    RunnerConfig config;
    config.user_dir = root_ / "user";
    config.state_dir = root_ / "state";
    config.settings = std::move(settings);
    config.core = link_;
    config.secret_store = std::make_unique<platform::MemorySecretStore>();
    config.watch_user_dir = false;
    if (clock != nullptr) config.clock = clock;
    const auto now = clock != nullptr ? clock->now_steady() : std::chrono::steady_clock::now();
    runner_ = runner_new(std::move(config), std::move(tx), now);
  }
  ~TestRunner() {
    runner_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  Runner& runner() { return *runner_; }
  RecordingCoreLink& link() { return *link_; }
  EventReceiver& receiver() { return *receiver_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path state_file() const { return root_ / "state" / "state.json"; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<RecordingCoreLink> link_ = std::make_shared<RecordingCoreLink>();
  std::unique_ptr<EventReceiver> receiver_;
  std::unique_ptr<Runner> runner_;
};

}  // namespace drel::sync_service::testing
