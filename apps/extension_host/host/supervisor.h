#pragma once
// Thread "supervise": every 100 ms it starts what is due, notices exits, ends extensions
// that stopped reading, and applies the restart policy.
#include <chrono>
#include <cstdint>
#include <optional>

#include "extension_host/host/host_state.h"

namespace drel::ext_host {

inline constexpr std::chrono::milliseconds kSuperviseTick{100};
// A write blocked for more than this many whole seconds ends the extension.
inline constexpr int kStallSeconds = 10;
// What an extension's input pipe holds: a reader held up for tens of milliseconds (a busy
// machine does that) finds the events in its pipe rather than evicted from its queue. One
// that stops reading fills it and is then ended after the stall time as before.
inline constexpr std::uint32_t kExtensionPipeBytes = 1U << 20;

// One pass over the registry; true when a record changed (the caller then sends status).
bool supervise_pass(HostState& host);

// Body of "supervise": passes until the host's shutdown flag is seen.
void run_supervisor(HostState& host);

// With a delay: "backoff" and one more restart; without: "tripped".
void apply_restart_decision(const std::string& id, ExtensionRecord& record,
                            std::optional<supervise::CrashWindow::Duration> delay);

}  // namespace drel::ext_host
