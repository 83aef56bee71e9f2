#pragma once
// Connecting a device to a store and giving it the library's sync key: testing the
// storage, creating, importing and showing the key, wiping the store for a new key, and
// storing the storage credential.
#include "sync/commands/command_result.h"

namespace drel::sync_service {

CommandResult handle_test_connection(Runner& runner, const utils::json::Value& args);
CommandResult handle_create_key(Runner& runner, const utils::json::Value& args);
CommandResult handle_import_key(Runner& runner, const utils::json::Value& args);
CommandResult handle_export_key(Runner& runner, const utils::json::Value& args);
CommandResult handle_reset_remote(Runner& runner, const utils::json::Value& args);
CommandResult handle_set_secret(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
