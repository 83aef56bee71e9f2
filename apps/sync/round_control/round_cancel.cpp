#include "sync/round_control/round_cancel.h"

namespace drel::sync_service {

void cancel_running_round(Runner& runner) {
  if (runner.schedule.running) runner.cancel->store(true, std::memory_order_release);
}

void lower_round_cancel(Runner& runner) { runner.frame_stops->lower(*runner.cancel); }

void stop_frame_handled(Runner& runner) {
  runner.frame_stops->handled();
  // A round the frame stopped lowers the flag when it is done.
  if (!runner.schedule.running) lower_round_cancel(runner);
}

}  // namespace drel::sync_service
