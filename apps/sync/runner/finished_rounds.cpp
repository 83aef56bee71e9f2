/*
 * Counts finished rounds; a stopped round leaves `last` untouched, so `count` can be above zero
 * while `last` is empty.
 */
#include "sync/runner/finished_rounds.h"

#include <utility>

namespace drel::sync_service {

void record_finished_round(FinishedRounds& rounds, ipc::LastRound last) {
  rounds.count += 1;
  rounds.last = std::move(last);
}

void record_stopped_round(FinishedRounds& rounds) { rounds.count += 1; }

bool no_round_finished(const FinishedRounds& rounds) { return rounds.count == 0; }

}  // namespace drel::sync_service
