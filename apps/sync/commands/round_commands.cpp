#include "sync/commands/round_commands.h"

#include "sync/commands/args.h"
#include "sync/commands/texts.h"
#include "sync/local/halt.h"
#include "sync/round_control/round_cancel.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/state_and_clock.h"
#include "sync/schedule/retry_rules.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

// Why a round cannot run at all, checked in the order the user has to fix them.
std::optional<std::string_view> not_ready(const Runner& runner) {
  const auto& backend = runner.settings.backend;
  if (!backend) return kNoBackendText;
  if (backend->is_unknown()) return kNewerBackendText;
  if (!runner.settings.enabled) return command_text::kSyncDisabled;
  if (!runner.secrets.password) return command_text::kNoCredential;
  if (!runner.secrets.dek) return command_text::kNoSyncKey;
  if (!runner.sync_state.identity_confirmed) return command_text::kIdentityUnconfirmed;
  const auto& halted = runner.sync_state.retry.halted;
  if (halted && halted->kind == Halt::Kind::GroupJoinUnfinished) return kGroupJoinHaltText;
  return std::nullopt;
}

// The answer to a round request: whether a round was asked for, the round that serves it,
// and why none was (one is running, or a halt stands).
struct RoundReply {
  bool queued = false;
  std::optional<std::uint64_t> ticket;
  bool busy = false;
  bool halted = false;
};

Value reply(const RoundReply& answer) {
  Value result = Value::object();
  result["queued"] = answer.queued;
  if (answer.ticket) result["ticket"] = *answer.ticket;
  if (answer.busy) result["busy"] = true;
  if (answer.halted) result["halted"] = true;
  return result;
}

bool is_mass_delete_halt(const std::optional<Halt>& halted) {
  return halted && halted->kind == Halt::Kind::MassDeletion;
}

}  // namespace

CommandResult handle_sync_now(Runner& runner, const Value& args) {
  const bool automatic = bool_arg(args, "auto");
  if (auto reason = not_ready(runner)) return fail(*reason);
  const std::uint64_t finished = runner.rounds.count;

  if (runner.schedule.running) {
    if (automatic) return reply({.queued = false, .ticket = finished + 1, .busy = true});
    ask_halt_lift(runner.schedule);
    // A round started for automatic requests alone does not serve a manual one: another
    // round follows it.
    if (runner.schedule.running_is_auto) {
      ask_manual_round(runner.schedule);
      // The manual round need not wait for one that may never end (a store that keeps listing).
      cancel_running_round(runner);
      return reply({.queued = true, .ticket = finished + 2});
    }
    return reply({.queued = false, .ticket = finished + 1, .busy = true});
  }
  if (automatic) {
    if (runner.sync_state.retry.halted) return reply({.queued = false, .halted = true});
    ask_automatic_round(runner.schedule);
    return reply({.queued = true, .ticket = finished + 1});
  }
  // A manual request lifts any halt but does not confirm a mass deletion: the next round's
  // guard judges again.
  lift_halt(runner.sync_state);
  ask_manual_round(runner.schedule);
  return reply({.queued = true, .ticket = finished + 1});
}

CommandResult handle_confirm_mass_delete(Runner& runner, const Value&) {
  if (!is_mass_delete_halt(runner.sync_state.retry.halted)) {
    return fail(command_text::kNoMassDeletion);
  }
  runner.sync_state.retry.halted.reset();
  runner.sync_state.retry.next_at = 0;
  ask_confirmed_deletions(runner.schedule);
  save_sync_state(runner);
  return reply({.queued = true});
}

}  // namespace drel::sync_service
