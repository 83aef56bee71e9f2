#pragma once
// The three login commands of the vendor service: starting a login (browser, in-app or
// device code), handing the app's redirect to the waiting login, and cancelling.
#include "sync/commands/command_result.h"

namespace drel::sync_service {

CommandResult handle_login_start(Runner& runner, const utils::json::Value& args);
CommandResult handle_login_callback(Runner& runner, const utils::json::Value& args);
CommandResult handle_login_cancel(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
