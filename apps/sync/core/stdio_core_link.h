#pragma once
// The core link over the process's standard output: frames are written whole under one
// lock; a request waits for the reply that the frame reader hands over by id.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "sync/core/core_link.h"

namespace drel::sync_service {

class StdioCoreLink final : public CoreLink {
 public:
  explicit StdioCoreLink(int out_fd, std::chrono::milliseconds reply_timeout = std::chrono::seconds(30));

  ReplyOutcome core_request(std::string_view method, utils::json::Value params) override;
  void core_send(const ipc::FromSync& message) override;

  // Hands one reply to the request waiting for `id`; discarded when nobody waits.
  void deliver_reply(std::uint64_t id, ReplyOutcome outcome);
  // Fails every waiting request with "与核心的连接已断开" (the reader has ended).
  void fail_pending();

 private:
  struct Slot;

  int out_fd_;
  std::chrono::milliseconds reply_timeout_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex writer_mutex_;
  std::mutex pending_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
};

}  // namespace drel::sync_service
