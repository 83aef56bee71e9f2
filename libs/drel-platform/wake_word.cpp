#include "drel-platform/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace drel::platform {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the word itself");

std::uint32_t* word_address(const std::atomic<std::uint32_t>& word) {
  // The kernel only reads the word; the atomic holds nothing but it.
  return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
}

void wake_on_word(std::atomic<std::uint32_t>& word, int count, std::uint32_t bits) {
  ::syscall(SYS_futex, word_address(word), FUTEX_WAKE_BITSET_PRIVATE, count, nullptr, nullptr, bits);
}

}  // namespace

void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::milliseconds timeout,
                  std::uint32_t bits) {
  // The bit-set wait takes a deadline on the monotonic clock, not a span.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  deadline.tv_sec += static_cast<time_t>(seconds.count());
  deadline.tv_nsec += static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count());
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_nsec -= 1'000'000'000L;
    ++deadline.tv_sec;
  }
  // EAGAIN (the word changed), EINTR and ETIMEDOUT all send the caller back to its check.
  ::syscall(SYS_futex, word_address(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &deadline, nullptr, bits);
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) { wake_on_word(word, 1, kAnyWakeBits); }
void wake_all_on_word(std::atomic<std::uint32_t>& word) { wake_on_word(word, INT_MAX, kAnyWakeBits); }
void wake_bits_on_word(std::atomic<std::uint32_t>& word, std::uint32_t bits) { wake_on_word(word, INT_MAX, bits); }

}  // namespace drel::platform
