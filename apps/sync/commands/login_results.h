#pragma once
// What the runner makes of a login flow's result.
#include "sync/events/runner_event.h"

namespace drel::sync_service {

struct Runner;

// A stale or refused token is revoked; an accepted one is stored for the configured vendor
// account or parked until the settings select its account.
void on_login_done(Runner& runner, const LoginDone& done);

}  // namespace drel::sync_service
