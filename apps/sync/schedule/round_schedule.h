#pragma once
// The runner's round schedule: when the next round runs, the rounds asked for meanwhile, and
// what the running round was started for. The main thread alone reads and changes it, through
// the operations below, so each change says what it is for; the halt and the backoff's
// wall-clock time are kept with the persisted retry state instead, since they outlive the
// process (retry_rules.h).
#include <chrono>
#include <cstdint>
#include <optional>

namespace drel::sync_service {

using SteadyTime = std::chrono::steady_clock::time_point;

// Rounds asked for outside the timer; the next round to start takes them all.
struct RoundRequests {
  bool manual = false;                 // a manual "sync_now": runs past a backoff, takes learning data along
  bool automatic = false;              // an automatic "sync_now"
  bool clear_halt = false;             // lift the halt when the running round has finished
  bool mass_delete_confirmed = false;  // the next round may carry out the deletions its guard held back
};

struct RoundSchedule {
  SteadyTime next_at{};                 // the timer: first round, interval, backoff, retry-later pause
  std::optional<SteadyTime> change_at;  // a round soon after a change in the user folder
  RoundRequests requests;
  bool running = false;                 // a round thread is out
  bool running_is_auto = false;         // it was started for automatic requests alone
  bool forced = false;                  // the round to be recorded next was a manual one
  bool changed_during_round = false;    // the user folder changed while it ran
  std::uint32_t retry_later_count = 0;  // rounds given up in a row because the local store was busy
};

// What a starting round takes from the requests.
struct RoundStart {
  bool manual = false;
  bool deletions_confirmed = false;
};

// The timer's next round comes at `at`: the first round, the interval, a backoff, a pause, or
// soon after a command changed what rounds do.
void set_next_round(RoundSchedule& schedule, SteadyTime at);

// The user folder changed: in realtime mode a round follows at `at`; otherwise the running
// round, if any, may not have seen the change.
void round_after_change(RoundSchedule& schedule, SteadyTime at);
void note_change_during_round(RoundSchedule& schedule);

// The rounds asked for outside the timer. A confirmed mass deletion is carried out by the
// manual round it asks for.
void ask_manual_round(RoundSchedule& schedule);
void ask_automatic_round(RoundSchedule& schedule);
void ask_confirmed_deletions(RoundSchedule& schedule);
// The halt is lifted once the running round has finished, as that round's state replaces
// the runner's.
void ask_halt_lift(RoundSchedule& schedule);
// Forgets every request (the configuration was cleared).
void drop_requests(RoundSchedule& schedule);
// True once after ask_halt_lift: the finished round's state may now be lifted.
bool take_halt_lift(RoundSchedule& schedule);

// The round thread went out, or came back (or never started).
void round_thread_started(RoundSchedule& schedule);
void round_thread_ended(RoundSchedule& schedule);

// Whether the round being recorded was a manual one; the mark is used up.
bool take_forced(RoundSchedule& schedule);

// A round that ran ends the run of retry-later rounds.
void reset_retry_later(RoundSchedule& schedule);

// Starts a round's bookkeeping: the requests are taken (a manual one makes the round forced),
// the change timer and the change mark are cleared.
RoundStart take_round_start(RoundSchedule& schedule);

// A round given up because the local store was busy is retried soon, but only so many times in
// a row; true (and counted) while another such retry is allowed.
bool take_retry_later(RoundSchedule& schedule);

// The next time a round is due on the timer or after a change, whichever comes first.
SteadyTime next_due(const RoundSchedule& schedule);

}  // namespace drel::sync_service
