/*
 * Maps an op to its gate class, handler and reply kind through one compile-time array indexed by
 * the op's position. Because the lookup is by position and does not search, a new op needs its row
 * at the same place as in the op list, and the order check stops the build otherwise. Marking a
 * reply HoldsSecret here is what selects the wiped write buffers, so a handler that starts
 * returning a key or link must change its row too.
 */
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
using enum ReplyKind;
using Op = ipc::CommandOp;

// One row per op, in the order of the ops.
constexpr std::array<CommandSpec, ipc::kCommandOpCount> kCommands = {{
    {Op::SyncNow, AlwaysRuns, handle_sync_now, Plain},
    {Op::TestConnection, AlwaysRuns, handle_test_connection, Plain},
    {Op::CreateKey, Gated, handle_create_key, HoldsSecret},
    {Op::ImportKey, Gated, handle_import_key, Plain},
    {Op::ExportKey, AlwaysRuns, handle_export_key, HoldsSecret},
    {Op::ResetRemote, Gated, handle_reset_remote, HoldsSecret},
    {Op::SetSecret, Gated, handle_set_secret, Plain},
    {Op::ConfirmMassDelete, Gated, handle_confirm_mass_delete, Plain},
    {Op::ListDevices, AlwaysRuns, handle_list_devices, Plain},
    {Op::RemoveDevice, Gated, handle_remove_device, Plain},
    {Op::RenameDevice, Gated, handle_rename_device, Plain},
    {Op::SetGroupName, Gated, handle_set_group_name, Plain},
    {Op::JoinGroup, Gated, handle_join_group, Plain},
    {Op::LeaveGroup, Gated, handle_leave_group, Plain},
    {Op::ClaimDevice, Gated, handle_claim_device, Plain},
    {Op::ConfirmIdentity, Gated, handle_confirm_identity, Plain},
    {Op::PurgeDevice, Gated, handle_purge_device, Plain},
    {Op::RefreshUsage, GatedByRoundOnly, handle_refresh_usage, Plain},
    {Op::ExportLink, AlwaysRuns, handle_export_link, HoldsSecret},
    {Op::ImportLink, Gated, handle_import_link, Plain},
    {Op::InspectLink, AlwaysRuns, handle_inspect_link, Plain},
    {Op::ClearConfig, GatedKeepsBlock, handle_clear_config, Plain},
    {Op::ResolveConflict, Gated, handle_resolve_conflict, Plain},
    {Op::LoginStart, AlwaysRuns, handle_login_start, Plain},
    {Op::LoginCallback, AlwaysRuns, handle_login_callback, Plain},
    {Op::LoginCancel, AlwaysRuns, handle_login_cancel, Plain},
}};
// A row out of place would hand a command to another command's handler.
static_assert(ipc::rows_in_op_order(kCommands));

}  // namespace

// The index is not range-checked here, so op must be one of the listed ops. The reference points
// into static storage and stays valid for the whole run. For example, SyncNow has the first row
// and so yields handle_sync_now.
const CommandSpec& command_spec(ipc::CommandOp op) { return kCommands[ipc::command_op_index(op)]; }

}  // namespace drel::sync_service
