#pragma once
// Settling this device's identity in the library.
#include "sync/runner/commands.h"

namespace drel::sync_service {

// Confirms the current device id (moving to a free numbered id when another device holds
// it) and starts a single-device group.
CommandResult handle_confirm_identity(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
