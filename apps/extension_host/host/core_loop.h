#pragma once
// The host program: set-up, the loop over the core's frames on the main thread, and the
// orderly stop.
#include "extension_host/host/host_args.h"
#include "extension_host/host/host_state.h"
#include "extension_host/protocol/msg_frames.h"

namespace drel::ext_host {

// Runs the host until the core says "shutdown", closes its pipe, or sends a bad frame.
void run_extension_host(HostArgs args);

// The frame loop and stop sequence over a given core link (tests use pipes).
void run_core_loop(HostState& host, ByteSource& from_core);

// Pushes an event into the queue of every running extension whose grant admits it.
void broadcast(HostState& host, Msg event);

}  // namespace drel::ext_host
