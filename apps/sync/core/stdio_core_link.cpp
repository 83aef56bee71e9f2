/*
 * Lets many threads share one output pipe and still each get their own reply. A request files a
 * slot under a fresh id, writes its frame and sleeps on the slot; the reader thread later fills
 * that slot through deliver_reply, or fills them all through fail_pending.
 */
#include "sync/core/stdio_core_link.h"

#include <condition_variable>
#include <optional>

#include "sync/core/core_frames.h"

namespace drel::sync_service {

// A one-shot reply: filled at most once, taken by the one waiting caller.
struct StdioCoreLink::Slot {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<ReplyOutcome> outcome;

  // The first outcome wins; a later one is dropped.
  void put(ReplyOutcome value) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = std::move(value);
    }
    filled.notify_one();
  }
};

StdioCoreLink::StdioCoreLink(int out_fd, std::chrono::milliseconds reply_timeout)
    : out_fd_(out_fd), reply_timeout_(reply_timeout) {}

CoreLink::ReplyOutcome StdioCoreLink::core_request(std::string_view method, utils::json::Value params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto slot = std::make_shared<Slot>();
  {
    // Registered before the frame is written, since the reply may arrive on the reader thread
    // before write_frame has even returned.
    std::lock_guard lock(pending_mutex_);
    pending_[id] = slot;
  }
  std::expected<void, std::string> written;
  {
    std::lock_guard lock(writer_mutex_);
    written = write_frame(out_fd_, ipc::FromSync{ipc::RequestMsg{id, std::string(method), std::move(params)}});
  }
  if (!written) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
    return std::unexpected(CoreError::closed(written.error()));
  }

  const auto deadline = std::chrono::steady_clock::now() + reply_timeout_;
  std::unique_lock lock(slot->mutex);
  // The predicate also covers a reply that came before the wait began.
  if (!slot->filled.wait_until(lock, deadline, [&] { return slot->outcome.has_value(); })) {
    // deliver_reply locks pending_mutex_ and then the slot; holding the slot while taking
    // pending_mutex_ could deadlock.
    lock.unlock();
    std::lock_guard pending_lock(pending_mutex_);
    pending_.erase(id);
    return std::unexpected(CoreError::timed_out());
  }
  return std::move(*slot->outcome);
}

void StdioCoreLink::core_send(const ipc::FromSync& message) {
  std::lock_guard lock(writer_mutex_);
  (void)write_frame(out_fd_, message);  // a lost frame is not reported; the next one may pass
}

void StdioCoreLink::deliver_reply(std::uint64_t id, ReplyOutcome outcome) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second->put(std::move(outcome));
  // Erasing is safe for the waiter, which holds its own shared_ptr.
  pending_.erase(it);
}

void StdioCoreLink::fail_pending() {
  std::lock_guard lock(pending_mutex_);
  for (auto& [id, slot] : pending_) slot->put(std::unexpected(CoreError::closed()));
  pending_.clear();
}

}  // namespace drel::sync_service
