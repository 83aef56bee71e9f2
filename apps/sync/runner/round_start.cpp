#include "sync/runner/round_start.h"

#include "sync/runner/round_schedule.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {

// The round driver is not part of this build yet: the request flags are taken as a real
// start takes them, then the attempt fails the way a round that cannot start fails, which
// also schedules the next try after the backoff.
void start_round(Runner& runner) {
  if (runner.manual_request) runner.forced_round = true;
  runner.round_is_auto = runner.auto_request && !runner.manual_request;
  runner.manual_request = false;
  runner.auto_request = false;
  runner.change_round_at.reset();
  runner.changed_during_round = false;
  runner.mass_delete_confirmed = false;
  fail_round_start(runner, "同步轮次暂不可用");
}

}  // namespace drel::sync_service
