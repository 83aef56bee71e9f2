#pragma once
// Building the runner at start-up, and dropping a credential that belongs to other storage
// (at start and when the settings change).
#include <memory>
#include <optional>

#include "sync/runner/runner.h"

namespace drel::sync_service {

// Builds the runner from the hello frame's configuration. Never fails: every problem is
// logged and the runner starts in a degraded form.
std::unique_ptr<Runner> runner_new(RunnerConfig config, EventSender events, SteadyTime now);

// Drops a stored credential that belongs to other storage than `backend` (a vendor access
// token is also revoked) and saves the secrets. True when it dropped one.
bool drop_foreign_credential(Runner& runner, const std::optional<ipc::Backend>& backend);

}  // namespace drel::sync_service
