#pragma once
// The command table: for each of the 26 ops its class at the busy gate and its handler.
// Handlers of ops that are not built yet answer that the op is not available.
#include <expected>
#include <string>

#include "drel-sync-ipc/messages.h"
#include "drel-utils/json.h"

namespace drel::sync_service {

struct Runner;

// A JSON value sent as the reply's "result", or a user text sent as its "error".
using CommandResult = std::expected<utils::json::Value, std::string>;
// Runs on the main thread with the command's "args" as received.
using CommandHandler = CommandResult (*)(Runner& runner, const utils::json::Value& args);

enum class BusyGate {
  AlwaysRuns,        // read-only or self-contained: runs even while a round runs
  Gated,             // refused while a round or a usage computation runs
  GatedByRoundOnly,  // refused only while a round runs
  GatedKeepsBlock,   // gated, and leaves the block on saving the state as it is
};

struct CommandSpec {
  BusyGate gate;
  CommandHandler handler;
};

inline constexpr std::string_view kBusyText = "正在同步，请稍后再试";

const CommandSpec& command_spec(ipc::CommandOp op);

// "命令 {op} 暂不可用"
std::string not_available_text(ipc::CommandOp op);

}  // namespace drel::sync_service
