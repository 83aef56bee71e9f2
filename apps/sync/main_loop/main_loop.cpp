#include "sync/main_loop/main_loop.h"

#include <optional>
#include <thread>

#include "drel-utils/log.h"
#include "sync/main_loop/dispatch.h"
#include "sync/round_control/round_results.h"
#include "sync/round_control/round_start.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/state_and_clock.h"
#include "sync/runner/status.h"
#include "sync/runner/texts.h"
#include "sync/runner/token_revocation.h"

namespace drel::sync_service {
namespace {

constexpr std::size_t kMaxEventsPerPass = 1000;

bool ends_the_loop(const RunnerEvent& event) {
  if (std::holds_alternative<CoreClosed>(event)) return true;
  const auto* from_core = std::get_if<FromCore>(&event);
  return from_core != nullptr && from_core->message.get<ipc::ShutdownMsg>() != nullptr;
}

// Handles `first` and the events already waiting behind it (up to a bound, so a flood cannot
// hold off rounds), then publishes the status once for all of them: a burst of watcher
// events costs one status frame, not one per file. False when the loop is to stop.
bool dispatch_waiting(Runner& runner, EventReceiver& events, RunnerEvent first) {
  std::optional<RunnerEvent> event = std::move(first);
  bool go_on = true;
  for (std::size_t handled = 0;;) {
    if (ends_the_loop(*event)) {
      go_on = false;
      break;
    }
    dispatch_event(runner, std::move(*event));
    if (++handled == kMaxEventsPerPass) break;
    event = events.try_recv();
    if (!event) break;
  }
  publish_status(runner);
  return go_on;
}

}  // namespace

bool round_blocked(const Runner& r) {
  if (r.schedule.running || r.usage.running || !r.settings.enabled) return true;
  if (!r.settings.backend || r.settings.backend->is_unknown()) return true;
  if (!r.secrets.password) return true;
  return !(r.secrets.dek && r.sync_state.identity_confirmed && !r.sync_state.retry.halted);
}

LoopPlan plan_loop_pass(const Runner& r, SteadyTime now, std::uint64_t wall_secs) {
  const RoundConditions conditions{.blocked = round_blocked(r),
                                   .manual_mode = r.settings.mode == ipc::SyncMode::Manual,
                                   .retry_at = r.sync_state.retry.next_at};
  return plan_round_wait(r.schedule, conditions, now, wall_secs);
}

void run_main_loop(Runner& runner, EventReceiver& events) {
  while (true) {
    const platform::Clock& clock = *runner.config.clock;
    const SteadyTime now = clock.now_steady();
    const std::int64_t wall = clock.unix_seconds();
    LoopPlan plan = plan_loop_pass(runner, now, wall < 0 ? 0 : static_cast<std::uint64_t>(wall));
    if (plan.round_due) {
      start_round(runner);
      continue;
    }
    // The wait is real time; the deadline is the runner clock's, so it waits the time left.
    auto got = events.recv_for(plan.deadline - now);
    if (std::holds_alternative<utils::RecvTimeout>(got)) continue;
    if (std::holds_alternative<utils::RecvDisconnected>(got)) break;
    if (!dispatch_waiting(runner, events, std::move(std::get<RunnerEvent>(got)))) break;
  }
  run_stop_sequence(runner, events);
}

void run_stop_sequence(Runner& runner, EventReceiver& events) {
  runner.cancel->store(true, std::memory_order_release);
  cancel_login(runner);
  // A parked login's token would outlive the process unused: give it back, and wait for that.
  std::optional<std::thread> revoking;
  if (runner.login.parked) {
    std::string token = std::move(runner.login.parked->access_token);
    runner.login.parked.reset();
    revoking = start_revoke_thread(runner, std::move(token));
  }

  const platform::Clock& clock = *runner.config.clock;
  const SteadyTime deadline = clock.now_steady() + kStopGrace;
  while (runner.schedule.running) {
    auto got = events.recv_for(deadline - clock.now_steady());
    if (!std::holds_alternative<RunnerEvent>(got)) break;
    RunnerEvent& event = std::get<RunnerEvent>(got);
    if (auto* done = std::get_if<RoundDone>(&event)) {
      finish_round(runner, std::move(*done));
    } else if (auto* login = std::get_if<LoginDone>(&event)) {
      // A login that succeeded this late is nobody's any more.
      if (login->outcome && login->outcome->result) {
        revoke_tokens_and_wait(runner, {std::move(login->outcome->result->access_token)});
      }
    }
    // Every other event, commands included, is dropped without a reply.
  }

  if (revoking) revoking->join();
  save_sync_state(runner);
  utils::log_sync(runner_text::kLogExit);
}

}  // namespace drel::sync_service
