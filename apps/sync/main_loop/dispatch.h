#pragma once
// The one road from events to the runner: settings and commands from the core, local
// changes and the results of background work. Runs on the main thread, one event at a time.
#include "sync/events/runner_event.h"

namespace drel::sync_service {

struct Runner;

// Every event except "shutdown" and `CoreClosed`, which the main loop handles itself.
void dispatch_event(Runner& runner, RunnerEvent event);

// The busy gate, the handler, the status, then exactly one "command_reply".
void run_command(Runner& runner, const ipc::CommandMsg& command);

}  // namespace drel::sync_service
