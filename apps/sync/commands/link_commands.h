#pragma once
// export_link, inspect_link and import_link: moving this device's whole sync set-up to
// another device as one pasted text.
#include "sync/commands/command_result.h"

namespace drel::sync_service {

CommandResult handle_export_link(Runner& runner, const utils::json::Value& args);
CommandResult handle_inspect_link(Runner& runner, const utils::json::Value& args);
CommandResult handle_import_link(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
