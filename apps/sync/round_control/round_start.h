#pragma once
// Starting a round on the main thread: the schedule's requests are taken, the round is planned
// from the runner, and its thread started.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sync/round/round_job.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {

// Starts the round that the main loop found due; one that cannot start is recorded as failed.
void start_round(Runner& runner);

// Everything a round takes along, read from the runner without changing it; the error is why
// the round cannot start.
std::expected<RoundJob, std::string> plan_round(const Runner& runner, const RoundStart& start, std::uint64_t round_time,
                                                SteadyTime now);

// What a round takes along, decided at its start:
// the learning data: a manual round, or half an hour after their last success and not
// before their backoff ends (never with all three learning switches off);
bool learning_included(const Runner& runner, bool manual, std::uint64_t round_time);
// the format-level check: the key-check token once per key and library until it completes,
// retried at most hourly after the recorded attempt;
std::optional<std::string> format_check_due(const Runner& runner, SteadyTime now);
// usage accounting: the token, unless the cached report for it is less than a day old, an
// accounting failed within the hour, or the vendor's service keeps the figures itself.
std::optional<std::string> usage_due(const Runner& runner, std::uint64_t round_time);

}  // namespace drel::sync_service
