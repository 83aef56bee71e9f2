#pragma once
// Small random draws served from a buffer that one call to the source fills, so that
// sealing many small objects costs one system call per batch of nonces instead of one each.
// Each byte is handed out once and then overwritten, and a buffer filled before a fork is
// thrown away in the child, so parent and child never draw the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "drel-platform/random.h"

namespace drel::platform {

// For one thread: it is not locked.
class RandomPool final : public Random {
 public:
  static constexpr std::size_t kSize = 1024;   // bytes taken from the source per refill
  static constexpr std::size_t kLargest = 64;  // larger draws go to the source directly

  explicit RandomPool(Random& source) : source_(source) {}
  ~RandomPool() override;
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  void fill(std::span<std::uint8_t> out) override;

 private:
  Random& source_;
  std::array<std::uint8_t, kSize> bytes_{};
  std::size_t next_ = kSize;  // the first byte not yet handed out
  std::uint64_t forks_at_fill_ = 0;
};

}  // namespace drel::platform
