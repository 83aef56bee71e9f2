/*
 * Puts the standard library's wall and steady clocks behind the Clock interface.
 */
#include "drel-platform/clock.h"

namespace drel::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call, once even with several threads; callers share it.
  static SystemClock instance;
  return instance;
}

}  // namespace drel::platform
