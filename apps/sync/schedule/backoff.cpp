/*
 * Arithmetic without state: a delay starts at 30 seconds, doubles with further failures, and is
 * cut to whichever ceiling is lowest.
 */
#include "sync/schedule/backoff.h"

#include <algorithm>

namespace drel::sync_service {

std::uint64_t round_interval_secs(std::uint32_t interval_min) {
  return static_cast<std::uint64_t>(std::max<std::uint32_t>(interval_min, 1)) * 60;
}

std::uint64_t backoff_delay_secs(std::uint32_t failures, std::uint32_t interval_min) {
  // The cap of 16 keeps the shift inside 64 bits for a huge count; 30 << 16 is 1966080, already
  // far above 1800.
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  const std::uint64_t doubling = 30ull << exponent;
  return std::min({doubling, round_interval_secs(interval_min), std::uint64_t{1800}});
}

std::uint64_t learning_backoff_secs(std::uint32_t failures) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  return std::min<std::uint64_t>(30ull << exponent, 1800);
}

}  // namespace drel::sync_service
