#pragma once
// The system random source. Keys, nonces, codes and temporary names all draw from it;
// when the system has no working generator the process cannot go on safely and stops.
#include <cstddef>
#include <cstdint>
#include <span>

namespace drel::platform {

// Fills `out` from getrandom(2), falling back to /dev/urandom. Never returns short:
// when neither source works it writes "系统随机数不可用" to standard error and aborts.
void fill_random(std::span<std::uint8_t> out);

// A seam for code whose tests must control the bytes drawn.
class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The system source behind the seam; draws of up to 64 bytes come from a per-thread pool
// that one system call refills (see random_pool.h).
Random& system_random();

}  // namespace drel::platform
