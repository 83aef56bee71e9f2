#pragma once
// Sleeping on a 32-bit word until another thread changes it: the bare wait a condition
// variable is built on, without the mutex it takes back on waking (glibc leaves that mutex
// marked as contended, so its next unlock costs a system call even with no one waiting).
#include <atomic>
#include <chrono>
#include <cstdint>

namespace drel::platform {

// Returns once `word` no longer holds `expected`, when woken, after `timeout`, or for no
// reason at all: the caller checks its condition again.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::milliseconds timeout);

// Wakes one thread sleeping on `word`, or every one.
void wake_one_on_word(std::atomic<std::uint32_t>& word);
void wake_all_on_word(std::atomic<std::uint32_t>& word);

}  // namespace drel::platform
