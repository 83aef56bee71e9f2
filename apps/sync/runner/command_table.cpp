/*
 * Ties each command op to a busy gate and a handler through a constant array that command_spec
 * indexes by op. A row's position alone decides which op it serves; the op named inside the row
 * only selects the error text. A row in the wrong place would therefore still compile and give an
 * op its neighbour's gate.
 */
#include <array>

#include "sync/runner/commands.h"

namespace drel::sync_service {
namespace {

// Marks an op whose handler is not built yet; it still passes the busy gate first.
template <ipc::CommandOp op>
CommandResult not_available(Runner&, const utils::json::Value&) {
  // The op is a template argument because handlers receive just the runner and the JSON value,
  // neither of which tells them which op was called.
  return std::unexpected(not_available_text(op));
}

using enum BusyGate;
using Op = ipc::CommandOp;

// In the order of the ops; handlers are plugged in here as they are built.
constexpr std::array<CommandSpec, ipc::kCommandOpCount> kCommands = {{
    {AlwaysRuns, not_available<Op::SyncNow>},
    {AlwaysRuns, not_available<Op::TestConnection>},
    {Gated, not_available<Op::CreateKey>},
    {Gated, not_available<Op::ImportKey>},
    {AlwaysRuns, not_available<Op::ExportKey>},
    {Gated, not_available<Op::ResetRemote>},
    {Gated, not_available<Op::SetSecret>},
    {Gated, not_available<Op::ConfirmMassDelete>},
    {AlwaysRuns, not_available<Op::ListDevices>},
    {Gated, not_available<Op::RemoveDevice>},
    {Gated, not_available<Op::RenameDevice>},
    {Gated, not_available<Op::SetGroupName>},
    {Gated, not_available<Op::JoinGroup>},
    {Gated, not_available<Op::LeaveGroup>},
    {Gated, not_available<Op::ClaimDevice>},
    {Gated, not_available<Op::ConfirmIdentity>},
    {Gated, not_available<Op::PurgeDevice>},
    {GatedByRoundOnly, not_available<Op::RefreshUsage>},
    {AlwaysRuns, not_available<Op::ExportLink>},
    {Gated, not_available<Op::ImportLink>},
    {AlwaysRuns, not_available<Op::InspectLink>},
    {GatedKeepsBlock, not_available<Op::ClearConfig>},
    {Gated, not_available<Op::ResolveConflict>},
    {AlwaysRuns, not_available<Op::LoginStart>},
    {AlwaysRuns, not_available<Op::LoginCallback>},
    {AlwaysRuns, not_available<Op::LoginCancel>},
}};

}  // namespace

// The index is not range-checked, so op must be one of the counted ops. The reference stays valid
// for the whole program.
const CommandSpec& command_spec(ipc::CommandOp op) { return kCommands[ipc::command_op_index(op)]; }

std::string not_available_text(ipc::CommandOp op) {
  return "命令 " + std::string(ipc::command_op_name(op)) + " 暂不可用";
}

}  // namespace drel::sync_service
