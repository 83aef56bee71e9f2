#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "sync/runner/runner.h"

namespace drel::sync_service {

// Starts the round that the main loop found due.
void start_round(Runner& runner);

// What a round takes along, decided at its start:
// the learning data: a manual round, or half an hour after their last success and not
// before their backoff ends (never with all three learning switches off);
bool learning_included(const Runner& runner, bool manual, std::uint64_t round_time);
// the format-level check: the key-check token once per key and library until it completes,
// retried at most hourly (the attempt is recorded);
std::optional<std::string> format_check_due(Runner& runner, SteadyTime now);
// usage accounting: the token, unless the cached report for it is less than a day old, an
// accounting failed within the hour, or the vendor's service keeps the figures itself.
std::optional<std::string> usage_due(const Runner& runner, std::uint64_t round_time);

}  // namespace drel::sync_service
