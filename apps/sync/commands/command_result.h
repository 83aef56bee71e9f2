#pragma once
// What every command handler is: its signature and its answer.
#include <expected>
#include <string>

#include "drel-utils/json.h"

namespace drel::sync_service {

struct Runner;

// A JSON value sent as the reply's "result", or a user text sent as its "error".
using CommandResult = std::expected<utils::json::Value, std::string>;
// Runs on the main thread with the command's "args" as received.
using CommandHandler = CommandResult (*)(Runner& runner, const utils::json::Value& args);

}  // namespace drel::sync_service
