#pragma once
// The consumers of several queues that one producer fills together: they sleep on one word,
// each on a bit of its own, so the producer wakes every consumer it gave work to with one
// system call instead of one per queue.
#include <atomic>
#include <cstdint>
#include <utility>

#include "drel-platform/wake_word.h"

namespace drel::supervise {

class WakeGroup {
 public:
  // Past 32 members bits are shared: a consumer woken for its neighbour finds nothing, and
  // sleeps again.
  std::uint32_t next_member_bit() { return 1U << (members_.fetch_add(1, std::memory_order_relaxed) % 32U); }

  // Changed by a producer before it wakes anyone; the consumers sleep on it.
  std::atomic<std::uint32_t> word{0};

 private:
  std::atomic<std::uint32_t> members_{0};
};

// The wakes a producer owes consumers of one group, rung together once it has filled every
// queue (at the latest when it goes out of scope).
class PendingWakes {
 public:
  explicit PendingWakes(WakeGroup& group) : group_(&group) {}
  PendingWakes(const PendingWakes&) = delete;
  PendingWakes& operator=(const PendingWakes&) = delete;
  ~PendingWakes() { ring(); }

  const WakeGroup& group() const { return *group_; }
  void add(std::uint32_t bits) { bits_ |= bits; }
  void ring() {
    if (bits_ != 0) platform::wake_bits_on_word(group_->word, std::exchange(bits_, 0));
  }

 private:
  WakeGroup* group_;
  std::uint32_t bits_ = 0;
};

}  // namespace drel::supervise
