#pragma once
// Thread "extension-w-{id}": writes what was queued for an extension, gating events on the
// handshake, the capabilities both asked for and granted, and the subscription.
#include <memory>

#include "drel-platform/clock.h"
#include "drel-platform/unique_fd.h"
#include "extension_host/link/extension_io.h"

namespace drel::ext_host {

// Runs until the queue is closed and drained or a write fails; then closes the
// extension's standard input. `clock` stamps `write_started`; the supervisor reads it against
// the same clock.
void run_extension_writer(const std::shared_ptr<ExtensionIo>& io, platform::UniqueFd to_extension,
                          platform::Clock& clock = platform::system_clock());

}  // namespace drel::ext_host
