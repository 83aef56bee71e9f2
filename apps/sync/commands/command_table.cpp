#include "sync/commands/command_table.h"

#include <array>

#include "sync/commands/config_commands.h"
#include "sync/commands/conflict_commands.h"
#include "sync/commands/group_commands.h"
#include "sync/commands/identity_commands.h"
#include "sync/commands/link_commands.h"
#include "sync/commands/login_commands.h"
#include "sync/commands/roster_commands.h"
#include "sync/commands/round_commands.h"
#include "sync/commands/storage_key_commands.h"

namespace drel::sync_service {
namespace {

using enum BusyGate;
using Op = ipc::CommandOp;

// One row per op, in the order of the ops.
constexpr std::array<CommandSpec, ipc::kCommandOpCount> kCommands = {{
    {Op::SyncNow, AlwaysRuns, handle_sync_now},
    {Op::TestConnection, AlwaysRuns, handle_test_connection},
    {Op::CreateKey, Gated, handle_create_key},
    {Op::ImportKey, Gated, handle_import_key},
    {Op::ExportKey, AlwaysRuns, handle_export_key},
    {Op::ResetRemote, Gated, handle_reset_remote},
    {Op::SetSecret, Gated, handle_set_secret},
    {Op::ConfirmMassDelete, Gated, handle_confirm_mass_delete},
    {Op::ListDevices, AlwaysRuns, handle_list_devices},
    {Op::RemoveDevice, Gated, handle_remove_device},
    {Op::RenameDevice, Gated, handle_rename_device},
    {Op::SetGroupName, Gated, handle_set_group_name},
    {Op::JoinGroup, Gated, handle_join_group},
    {Op::LeaveGroup, Gated, handle_leave_group},
    {Op::ClaimDevice, Gated, handle_claim_device},
    {Op::ConfirmIdentity, Gated, handle_confirm_identity},
    {Op::PurgeDevice, Gated, handle_purge_device},
    {Op::RefreshUsage, GatedByRoundOnly, handle_refresh_usage},
    {Op::ExportLink, AlwaysRuns, handle_export_link},
    {Op::ImportLink, Gated, handle_import_link},
    {Op::InspectLink, AlwaysRuns, handle_inspect_link},
    {Op::ClearConfig, GatedKeepsBlock, handle_clear_config},
    {Op::ResolveConflict, Gated, handle_resolve_conflict},
    {Op::LoginStart, AlwaysRuns, handle_login_start},
    {Op::LoginCallback, AlwaysRuns, handle_login_callback},
    {Op::LoginCancel, AlwaysRuns, handle_login_cancel},
}};
// A row out of place would hand a command to another command's handler.
static_assert(ipc::rows_in_op_order(kCommands));

}  // namespace

const CommandSpec& command_spec(ipc::CommandOp op) { return kCommands[ipc::command_op_index(op)]; }

}  // namespace drel::sync_service
