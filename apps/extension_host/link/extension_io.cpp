/*
 * Stamps host lifecycle messages from the steady clock; the function-local static is initialised
 * once even when several threads make the first call together.
 */
#include "extension_host/link/extension_io.h"

namespace drel::ext_host {

std::uint64_t host_lifecycle_ts() {
  static const auto reference = std::chrono::steady_clock::now();
  auto now = std::chrono::steady_clock::now();
  if (now < reference) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - reference).count());
}

Msg host_lifecycle(std::string event) { return LifecycleEvent{host_lifecycle_ts(), std::move(event)}; }

}  // namespace drel::ext_host
