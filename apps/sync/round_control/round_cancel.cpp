#include "sync/round_control/round_cancel.h"

namespace drel::sync_service {

void cancel_running_round(Runner& runner) {
  if (runner.schedule.running) runner.cancel->store(true, std::memory_order_release);
}

void lower_round_cancel(Runner& runner) { runner.cancel->store(false, std::memory_order_release); }

}  // namespace drel::sync_service
