#pragma once
// The rounds this process has finished, as the status shows them: how many, and how the last
// one went. Only the round results and a failed round start record one, through the operations
// below.
#include <cstdint>
#include <optional>

#include "drel-sync-ipc/messages.h"

namespace drel::sync_service {

struct FinishedRounds {
  std::uint64_t count = 0;             // rounds ended, or failed to start, since the process began
  std::optional<ipc::LastRound> last;  // none before the first
};

// Another round ended, or could not start: counted, and shown as the last one.
void record_finished_round(FinishedRounds& rounds, ipc::LastRound last);
// A round the user stopped: counted, so the tickets handed out before it hold, but the last
// round shown stays the one before it.
void record_stopped_round(FinishedRounds& rounds);

// Whether no round has ended in this process yet.
bool no_round_finished(const FinishedRounds& rounds);

}  // namespace drel::sync_service
