#pragma once
// The devices of the library as the settings window shows them, and removing one.
#include "sync/commands/command_result.h"

namespace drel::sync_service {

CommandResult handle_list_devices(Runner& runner, const utils::json::Value& args);
CommandResult handle_remove_device(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
