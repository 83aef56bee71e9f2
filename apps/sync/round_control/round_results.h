#pragma once
// What the main thread does with a finished round's result.
#include "sync/events/runner_event.h"

namespace drel::sync_service {

struct Runner;

// Applies the result to the runner: the usage report, the sync state, the account status, the
// learning schedule, the main outcome with its schedule and halt; then saves and publishes, lets
// the result go and hands the freed memory back.
void finish_round(Runner& runner, RoundDone done);

}  // namespace drel::sync_service
