#pragma once
// Settling this device's identity in the library.
#include "sync/commands/command_result.h"

namespace drel::sync_service {

// Confirms the current device id (moving to a free numbered id when another device holds
// it) and starts a single-device group.
CommandResult handle_confirm_identity(Runner& runner, const utils::json::Value& args);

// Moves this device to another free id; its own old id is retired for the rounds to clean.
CommandResult handle_rename_device(Runner& runner, const utils::json::Value& args);

// Continues another device of the library of the same kind: its id, its group and its
// group's settings files.
CommandResult handle_claim_device(Runner& runner, const utils::json::Value& args);

// Deletes the learning data of a device that is no longer in the roster.
CommandResult handle_purge_device(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
