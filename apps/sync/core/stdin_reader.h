#pragma once
// The body of thread "sync-stdin": reads frames from the core until the link ends, hands
// replies straight to the waiting requests and everything else to the main loop.
#include <memory>

#include "sync/core/core_frames.h"
#include "sync/core/frame_stops.h"
#include "sync/core/stdio_core_link.h"
#include "sync/events/runner_event.h"

namespace drel::sync_service {

// What the request waiting for `reply` gets: the core's error text, else its result (null
// when it sent none). Takes the reply's contents.
CoreLink::ReplyOutcome reply_outcome(ipc::ReplyMsg& reply);

// Returns when the link is over: end of input (quietly), a bad frame (one log line), or the
// main loop gone. Then fails every waiting request and sends `CoreClosed`. With a watch, frames
// that stop work raise the cancel flag as they arrive.
void read_core_frames(FdReader& reader, const EventSender& events, StdioCoreLink& link, StopWatch* stops = nullptr);

}  // namespace drel::sync_service
