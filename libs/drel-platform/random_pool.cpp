#include "drel-platform/random_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "drel-platform/secret_buffer.h"

namespace drel::platform {
namespace {

std::atomic<std::uint64_t> forks{0};

void count_fork_in_child() { forks.fetch_add(1, std::memory_order_relaxed); }

// Whether forks are counted; without that a pool could not tell a child from its parent.
bool forks_counted() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  return registered;
}

}  // namespace

RandomPool::~RandomPool() { wipe(bytes_); }

void RandomPool::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > kLargest || !forks_counted()) return source_.fill(out);
  const std::uint64_t forks_now = forks.load(std::memory_order_relaxed);
  if (forks_now != forks_at_fill_ || kSize - next_ < out.size()) {
    // What is left is dropped rather than joined to fresh bytes: a draw is never split.
    wipe(std::span(bytes_).subspan(next_));
    source_.fill(bytes_);
    next_ = 0;
    forks_at_fill_ = forks_now;
  }
  auto taken = std::span(bytes_).subspan(next_, out.size());
  std::memcpy(out.data(), taken.data(), taken.size());
  wipe(taken);
  next_ += out.size();
}

}  // namespace drel::platform
