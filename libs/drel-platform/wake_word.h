#pragma once
// Sleeping on a 32-bit word until another thread changes it: the bare wait a condition
// variable is built on, without the mutex it takes back on waking (glibc leaves that mutex
// marked as contended, so its next unlock costs a system call even with no one waiting).
// Several sleepers may share a word, each naming bits of its own, so one call wakes exactly
// the ones a producer has work for.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace drel::platform {

// Every bit: a sleeper that any wake on its word ends.
inline constexpr std::uint32_t kAnyWakeBits = 0xFFFFFFFFU;

// Returns once `word` no longer holds `expected`, when woken by a wake naming one of `bits`,
// after `timeout`, or for no reason at all: the caller checks its condition again.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::milliseconds timeout,
                  std::uint32_t bits = kAnyWakeBits);

// Wakes one thread sleeping on `word`, or every one.
void wake_one_on_word(std::atomic<std::uint32_t>& word);
void wake_all_on_word(std::atomic<std::uint32_t>& word);
// Wakes every thread sleeping on `word` with one of `bits`.
void wake_bits_on_word(std::atomic<std::uint32_t>& word, std::uint32_t bits);

}  // namespace drel::platform
