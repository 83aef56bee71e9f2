#pragma once
// Wall-clock and monotonic time behind one seam, so tests can move time themselves.
#include <chrono>
#include <cstdint>

namespace drel::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC); used for persisted times such as retry deadlines.
  virtual std::chrono::system_clock::time_point now_wall() const = 0;
  // Monotonic time; used for deadlines within this process.
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;

  std::int64_t unix_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_wall().time_since_epoch()).count();
  }
};

Clock& system_clock();

}  // namespace drel::platform
