#include "sync/commands/command_table.h"

#include <array>

#include "drel-utils/fill.h"
#include "sync/commands/config_commands.h"
#include "sync/commands/conflict_commands.h"
#include "sync/commands/group_commands.h"
#include "sync/commands/identity_commands.h"
#include "sync/commands/link_commands.h"
#include "sync/commands/login_commands.h"
#include "sync/commands/roster_commands.h"
#include "sync/commands/round_commands.h"
#include "sync/commands/storage_key_commands.h"
#include "sync/commands/texts.h"

namespace drel::sync_service {
namespace {

// Marks an op whose handler is not built yet; it still passes the busy gate first.
template <ipc::CommandOp op>
CommandResult not_available(Runner&, const utils::json::Value&) {
  return std::unexpected(not_available_text(op));
}

using enum BusyGate;
using Op = ipc::CommandOp;

// In the order of the ops; handlers are plugged in here as they are built.
constexpr std::array<CommandSpec, ipc::kCommandOpCount> kCommands = {{
    {AlwaysRuns, handle_sync_now},       {AlwaysRuns, handle_test_connection},
    {Gated, handle_create_key},          {Gated, handle_import_key},
    {AlwaysRuns, handle_export_key},     {Gated, handle_reset_remote},
    {Gated, handle_set_secret},          {Gated, handle_confirm_mass_delete},
    {AlwaysRuns, handle_list_devices},   {Gated, handle_remove_device},
    {Gated, handle_rename_device},       {Gated, handle_set_group_name},
    {Gated, handle_join_group},          {Gated, handle_leave_group},
    {Gated, handle_claim_device},        {Gated, handle_confirm_identity},
    {Gated, handle_purge_device},        {GatedByRoundOnly, handle_refresh_usage},
    {AlwaysRuns, handle_export_link},    {Gated, handle_import_link},
    {AlwaysRuns, handle_inspect_link},   {GatedKeepsBlock, handle_clear_config},
    {Gated, handle_resolve_conflict},    {AlwaysRuns, handle_login_start},
    {AlwaysRuns, handle_login_callback}, {AlwaysRuns, handle_login_cancel},
}};

}  // namespace

const CommandSpec& command_spec(ipc::CommandOp op) { return kCommands[ipc::command_op_index(op)]; }

std::string not_available_text(ipc::CommandOp op) {
  return utils::fill(command_text::kCommandUnavailable, ipc::command_op_name(op));
}

}  // namespace drel::sync_service
