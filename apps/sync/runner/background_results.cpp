// Stand-in for the path that the login flows feed: they do not run yet, so their events
// change nothing.
#include "sync/runner/event_handlers.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {

void on_login_done(Runner&, const LoginDone&) {}

}  // namespace drel::sync_service
