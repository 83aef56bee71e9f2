#pragma once
// Ending the running round early. The round shares the runner's cancel flag: its listings stop
// before their next request, its transfers at once and its folder writes before the next file,
// and it reports back as a failed round. The stop sets the flag for good; everything else
// raises it only while a round runs, and it goes down again once that round is done.
#include "sync/runner/runner.h"

namespace drel::sync_service {

// Sync turned off, the configuration being cleared, or a round asked for that the running one
// does not serve. Nothing happens when no round runs.
void cancel_running_round(Runner& runner);

// The round is done: work that follows (commands, the next round) is not cancelled by its end.
void lower_round_cancel(Runner& runner);

}  // namespace drel::sync_service
