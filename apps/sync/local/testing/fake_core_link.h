#pragma once
// A core link for tests: records every request in order and answers from a script (success
// with JSON null unless the test queued another outcome for that method).
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drel-sync-ipc/messages.h"
#include "sync/core/core_link.h"

namespace drel::sync_service::testing {

class FakeCoreLink : public CoreLink {
 public:
  struct Request {
    std::string method;
    utils::json::Value params;
  };

  ReplyOutcome core_request(std::string_view method, utils::json::Value params) override {
    std::function<void(const std::string&)> hook;
    ReplyOutcome outcome = utils::json::Value();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({std::string(method), params});
      auto& queued = script_[std::string(method)];
      if (!queued.empty()) {
        outcome = queued.front();
        queued.pop_front();
      }
      hook = on_request_;
    }
    if (hook) hook(std::string(method));
    return outcome;
  }
  void core_send(const ipc::FromSync&) override {
    std::lock_guard lock(mutex_);
    ++sends_;
  }
  int sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
  }

  // The next request of `method` gets this outcome (queued per method, in order).
  void reply(const std::string& method, ReplyOutcome outcome) {
    std::lock_guard lock(mutex_);
    script_[method].push_back(std::move(outcome));
  }
  void fail(const std::string& method, const std::string& text) { reply(method, std::unexpected(text)); }
  // The next request of `method` gets no reply in time.
  void time_out(const std::string& method) { reply(method, std::unexpected(CoreError::timed_out())); }
  // Runs after each request is recorded (e.g. to change a file while the core "answers").
  void on_request(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    on_request_ = std::move(hook);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // "method params" per request, params compact.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    for (const auto& request : requests()) lines.push_back(request.method + " " + request.params.dump());
    return lines;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::deque<ReplyOutcome>> script_;
  std::function<void(const std::string&)> on_request_;
  int sends_ = 0;
};

}  // namespace drel::sync_service::testing
