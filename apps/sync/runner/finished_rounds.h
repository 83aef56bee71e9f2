#pragma once
// The rounds this process has finished, as the status shows them: how many, and how the last
// one went. Only the round results and a failed round start record one, through the operation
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

// Whether no round has ended in this process yet.
bool no_round_finished(const FinishedRounds& rounds);

}  // namespace drel::sync_service
