#pragma once
// What every command handler is: its signature and its answer, the plain success answer, and
// the two ways handlers refuse with a user text.
#include <expected>
#include <string>
#include <string_view>

#include "drel-utils/fill.h"
#include "drel-utils/json.h"

namespace drel::sync_service {

struct Runner;

// A JSON value sent as the reply's "result", or a user text sent as its "error".
using CommandResult = std::expected<utils::json::Value, std::string>;
// Runs on the main thread with the command's "args" as received.
using CommandHandler = CommandResult (*)(Runner& runner, const utils::json::Value& args);

// The plain success answer, {"ok": true}; a handler with more to say adds its members to it.
inline utils::json::Value ok() {
  utils::json::Value result = utils::json::Value::object();
  result["ok"] = true;
  return result;
}

// A refusal with a finished text.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A refusal with a text filled from its pattern.
template <typename... Args>
std::unexpected<std::string> fail_with(std::string_view format, const Args&... args) {
  return std::unexpected(utils::fill(format, args...));
}

}  // namespace drel::sync_service
