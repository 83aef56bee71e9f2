#pragma once
// The body of the thread "sync-round": build the round's backend, read the account status,
// prepare the learning data, run the engine round unless a halt or a backoff says not to,
// record its outcome in the state copy, run the optional parts that are due, list the
// conflict copies, and send exactly one result to the main loop.
#include "sync/round/round_job.h"

namespace drel::sync_service {

// Runs the round and returns its result (tests call this directly).
RoundResult drive_round(RoundJob& job);

// Thread body: drive_round, then the result goes to the event channel as RoundDone.
void run_sync_round(RoundJob job);

}  // namespace drel::sync_service
