// Stand-ins for the paths that the watcher, the change scan, the round driver, the usage task
// and the login flows feed: none of them runs yet, so their events change nothing.
#include "sync/runner/event_handlers.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {

void on_local_change(Runner&, const std::string&) {}
void finish_round(Runner& runner, const RoundDone&) { runner.round_running = false; }
void on_login_done(Runner&, const LoginDone&) {}
void on_scan_done(Runner&, const ScanDone&) {}

}  // namespace drel::sync_service
