#pragma once
// A bounded queue between a producer that must never wait on a slow consumer and the one
// thread that drains it. When full, the oldest evictable entry is thrown away and counted;
// important entries are never evicted, so the queue may grow past its limit with them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "drel-platform/wake_word.h"
#include "drel-supervise/wake_group.h"

namespace drel::supervise {

template <class T>
class OutboundQueue {
 public:
  static constexpr std::size_t kLimit = 256;

  struct Taken {
    T message;
    std::uint64_t dropped;  // evictions since the previous take
  };

  // What a push left behind: the entries queued, and whether the consumer is still asleep in
  // take() (woken, it has not run yet). A producer that sees a sleeping consumer behind many
  // entries may give up its CPU to it before evictions start.
  struct Pushed {
    std::size_t queued = 0;
    bool consumer_asleep = false;
  };

  // A consumer of its own, or one of `group`'s (see push with PendingWakes).
  explicit OutboundQueue(std::shared_ptr<WakeGroup> group = nullptr)
      : bit_(group ? group->next_member_bit() : platform::kAnyWakeBits),
        group_(group ? std::move(group) : std::make_shared<WakeGroup>()) {}

  // Never waits for the consumer. After close() the message is dropped uncounted. A consumer
  // that is awake finds the entry without being woken.
  Pushed push(T message, bool important) {
    auto [pushed, ring] = push_entry(std::move(message), important);
    if (ring) platform::wake_bits_on_word(group_->word, bit_);
    return pushed;
  }

  // The same, but a wake owed to a consumer of `wakes`' group is left there, for the caller to
  // ring with those of the other queues it fills.
  Pushed push(T message, bool important, PendingWakes& wakes) {
    auto [pushed, ring] = push_entry(std::move(message), important);
    if (ring && &wakes.group() == group_.get()) {
      wakes.add(bit_);
    } else if (ring) {
      platform::wake_bits_on_word(group_->word, bit_);
    }
    return pushed;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      group_->word.fetch_add(1, std::memory_order_relaxed);
    }
    platform::wake_bits_on_word(group_->word, bit_);
  }

  // Blocks until an entry is there; none once the queue is closed and drained.
  std::optional<Taken> take() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!entries_.empty()) return take_first();
      if (closed_) return std::nullopt;
      consumer_asleep_ = true;
      rung_ = false;
      // Read under the lock: a push after the unlock changes the bell first, so the wait
      // below returns at once instead of missing it.
      // Other queues of the group change the word too; such a change only sends this
      // consumer back to its check.
      const std::uint32_t bell = group_->word.load(std::memory_order_relaxed);
      lock.unlock();
      // A bounded sleep: a lost wake-up costs at most this long.
      platform::wait_on_word(group_->word, bell, std::chrono::milliseconds(1000), bit_);
      lock.lock();
      consumer_asleep_ = false;
    }
  }

  // The first entry when there is one, without waiting: what a consumer that is already
  // awake takes to send several entries at once.
  std::optional<Taken> try_take() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    return take_first();
  }

  std::uint64_t dropped_total() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
  }
  std::uint64_t dropped_pending() const {
    std::lock_guard lock(mutex_);
    return dropped_pending_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  std::size_t important_count() const {
    std::lock_guard lock(mutex_);
    return important_count_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool consumer_asleep() const {
    std::lock_guard lock(mutex_);
    return consumer_asleep_;
  }

 private:
  struct Entry {
    T message;
    bool important;
  };

  // The entry queued, and whether the consumer is to be woken for it.
  std::pair<Pushed, bool> push_entry(T message, bool important) {
    std::lock_guard lock(mutex_);
    if (closed_) return {Pushed{}, false};
    if (!important && entries_.size() >= kLimit) evict_oldest();
    if (important) ++important_count_;
    entries_.push_back(Entry{std::move(message), important});
    // One wake per sleep: the pushes that follow before the consumer runs find it woken.
    const bool ring = consumer_asleep_ && !rung_;
    if (ring) {
      rung_ = true;
      group_->word.fetch_add(1, std::memory_order_relaxed);
    }
    return {Pushed{entries_.size(), consumer_asleep_}, ring};
  }

  // Call with the lock held and an entry there.
  Taken take_first() {
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry.important) --important_count_;
    return Taken{std::move(entry.message), std::exchange(dropped_pending_, 0)};
  }

  void evict_oldest() {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->important) continue;
      entries_.erase(it);
      ++dropped_pending_;
      ++dropped_total_;
      return;
    }
  }

  mutable std::mutex mutex_;
  // Its word is changed (under the lock) to wake the consumer; it sleeps on the word without
  // the lock, so waking it leaves no lock to take back under contention.
  const std::uint32_t bit_;  // the consumer's in the group (declared first: set from the argument)
  const std::shared_ptr<WakeGroup> group_;
  std::deque<Entry> entries_;
  std::size_t important_count_ = 0;
  std::uint64_t dropped_pending_ = 0;
  std::uint64_t dropped_total_ = 0;
  bool closed_ = false;
  bool consumer_asleep_ = false;  // in take(), waiting for an entry
  bool rung_ = false;             // woken since it went to sleep, not yet running
};

}  // namespace drel::supervise
