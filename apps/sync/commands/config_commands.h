#pragma once
// The settings window's upkeep: recounting the store's usage, and removing this device's
// whole sync configuration.
#include "sync/commands/command_result.h"

namespace drel::sync_service {

CommandResult handle_refresh_usage(Runner& runner, const utils::json::Value& args);
CommandResult handle_clear_config(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
