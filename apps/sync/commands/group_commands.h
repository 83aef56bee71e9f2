#pragma once
// Device groups: naming this device's group, joining another group and leaving for a
// single-device group of its own.
#include "sync/commands/command_result.h"

namespace drel::sync_service {

CommandResult handle_set_group_name(Runner& runner, const utils::json::Value& args);
CommandResult handle_join_group(Runner& runner, const utils::json::Value& args);
CommandResult handle_leave_group(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
