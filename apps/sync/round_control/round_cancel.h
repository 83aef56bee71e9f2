#pragma once
// Ending the running round, or the command in hand, early. The round shares the runner's cancel
// flag with every backend the runner builds: requests stop at once and folder writes before the
// next file, and the round reports back as stopped. The stop sets the flag for good; everything
// else raises it only while a round runs, or (the frame reader) while a stopping frame waits for
// the main thread, and it goes down again once that round is done or that frame handled.
#include "sync/runner/runner.h"

namespace drel::sync_service {

// Sync turned off, the configuration being cleared, or a round asked for that the running one
// does not serve. Nothing happens when no round runs.
void cancel_running_round(Runner& runner);

// The round is done: work that follows (commands, the next round) is not cancelled by its end.
// The flag stays up while a frame that raised it waits.
void lower_round_cancel(Runner& runner);

// A frame that raised the flag from the frame reader has been handled (core/frame_stops.h).
void stop_frame_handled(Runner& runner);

}  // namespace drel::sync_service
