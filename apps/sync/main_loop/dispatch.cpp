/*
 * Routes each event to a handler chosen by its type, and that handler works directly on the shared
 * `Runner`. Commands take a longer road: table entry, busy gate, handler, status, reply. Handlers
 * return nothing to the caller, so what they cause shows up in the runner's fields or as messages
 * to the core.
 */
#include "sync/main_loop/dispatch.h"

#include "sync/commands/command_table.h"
#include "sync/commands/login_results.h"
#include "sync/main_loop/settings_change.h"
#include "sync/round_control/round_cancel.h"
#include "sync/round_control/round_results.h"
#include "sync/round_control/usage_results.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner.h"
#include "sync/runner/status.h"

namespace drel::sync_service {
namespace {

// While a round runs, everything but `AlwaysRuns` is refused; while only a usage query runs,
// `GatedByRoundOnly` still gets through.
bool refused_by_busy_gate(const Runner& runner, BusyGate gate) {
  if (gate == BusyGate::AlwaysRuns) return false;
  if (runner.schedule.running) return true;
  return gate != BusyGate::GatedByRoundOnly && runner.usage.running;
}

void dispatch_from_core(Runner& runner, ipc::ToSync& message) {
  if (auto* command = std::get_if<ipc::CommandMsg>(&message.body)) {
    run_command(runner, *command);
  } else if (auto* settings = std::get_if<ipc::SettingsMsg>(&message.body)) {
    on_settings_frame(runner, std::move(settings->settings));
  }
  // A second "hello" and a stray "reply" are dropped; "shutdown" never reaches here.
}

}  // namespace

void run_command(Runner& runner, const ipc::CommandMsg& command) {
  const CommandSpec& entry = command_spec(command.op);
  CommandResult result;
  if (refused_by_busy_gate(runner, entry.gate)) {
    // Clearing the configuration does not wait for a round that may never end (a store that
    // keeps listing): the round stops at once, and asking again gets through.
    if (command.op == ipc::CommandOp::ClearConfig) cancel_running_round(runner);
    result = std::unexpected(std::string(kBusyText));
  } else {
    // A refused command never gets here and leaves the block as it was. The block is lifted before
    // the handler runs, so a save made inside the handler already goes through.
    if (entry.gate == BusyGate::Gated || entry.gate == BusyGate::GatedByRoundOnly) runner.state_save_blocked = false;
    result = entry.handler(runner, command.args);
  }
  // Published after a refusal too, and ahead of the reply, so the core has the new status by the
  // time it sees the command answered.
  publish_status(runner);
  ipc::CommandReplyMsg reply{command.id, std::nullopt, std::nullopt, entry.reply == ReplyKind::HoldsSecret};
  if (result) {
    reply.result = std::move(*result);
  } else {
    reply.error = std::move(result.error());
  }
  if (runner.config.core) runner.config.core->core_send(ipc::FromSync{std::move(reply)});
}

void dispatch_event(Runner& runner, RunnerEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, FromCore>) {
          dispatch_from_core(runner, e.message);
          // Must follow the handling: only then is it known whether a round is still out and needs
          // the flag to stay up.
          if (e.raised_stop) stop_frame_handled(runner);
        } else if constexpr (std::is_same_v<E, UserDirChanged>) {
          on_local_change(runner, e.path);
        } else if constexpr (std::is_same_v<E, RoundDone>) {
          // The flag was meant for the round that just ended; left up, it would stop the next one.
          lower_round_cancel(runner);
          finish_round(runner, std::move(e));
        } else if constexpr (std::is_same_v<E, UsageDone>) {
          on_usage_done(runner, e);
        } else if constexpr (std::is_same_v<E, LoginDone>) {
          on_login_done(runner, e);
        } else if constexpr (std::is_same_v<E, ScanDone>) {
          on_scan_done(runner, e);
        } else if constexpr (std::is_same_v<E, UserDirRescan>) {
          on_user_dir_rescan(runner);
        }
        // CoreClosed is the main loop's.
      },
      event);
}

}  // namespace drel::sync_service
