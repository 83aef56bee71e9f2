// Stand-ins for the paths that the round driver and the login flows feed: none of them runs
// yet, so their events change nothing.
#include "sync/runner/event_handlers.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {

void finish_round(Runner& runner, const RoundDone&) { runner.round_running = false; }
void on_login_done(Runner&, const LoginDone&) {}

}  // namespace drel::sync_service
