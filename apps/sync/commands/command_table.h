#pragma once
// The command table: for each of the 26 ops its class at the busy gate, its handler and what its
// reply carries.
#include <string_view>

#include "drel-sync-ipc/messages.h"
#include "sync/commands/command_result.h"

namespace drel::sync_service {

enum class BusyGate {
  AlwaysRuns,        // read-only or self-contained: runs even while a round runs
  Gated,             // refused while a round or a usage computation runs
  GatedByRoundOnly,  // refused only while a round runs
  GatedKeepsBlock,   // gated, and leaves the block on saving the state as it is
};

// What a successful reply carries: a key text or a configuration link is written to the core
// from buffers that are wiped after the write.
enum class ReplyKind {
  Plain,
  HoldsSecret,
};

struct CommandSpec {
  ipc::CommandOp op;
  BusyGate gate;
  CommandHandler handler;
  ReplyKind reply;
};

inline constexpr std::string_view kBusyText = "正在同步，请稍后再试";

const CommandSpec& command_spec(ipc::CommandOp op);

}  // namespace drel::sync_service
