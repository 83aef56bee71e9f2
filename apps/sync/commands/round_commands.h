#pragma once
// The two commands that steer rounds: asking for one now, and lifting the halt of the
// mass-deletion guard once the user has confirmed the deletions.
#include "sync/commands/command_result.h"

namespace drel::sync_service {

CommandResult handle_sync_now(Runner& runner, const utils::json::Value& args);
CommandResult handle_confirm_mass_delete(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
