/*
 * Holds the timer, the requests and the marks of the running round as plain fields, with no
 * locking. Requests pile up until take_round_start moves them into a RoundStart and sets the marks
 * for the round being started. Marks read through the take functions are cleared by the reading,
 * so a second call returns false.
 */
#include "sync/schedule/round_schedule.h"

#include <utility>

namespace drel::sync_service {

void set_next_round(RoundSchedule& schedule, SteadyTime at) { schedule.next_at = at; }

void round_after_change(RoundSchedule& schedule, SteadyTime at) { schedule.change_at = at; }

void note_change_during_round(RoundSchedule& schedule) { schedule.changed_during_round = true; }

void ask_manual_round(RoundSchedule& schedule) { schedule.requests.manual = true; }

void ask_automatic_round(RoundSchedule& schedule) { schedule.requests.automatic = true; }

void ask_confirmed_deletions(RoundSchedule& schedule) {
  schedule.requests.mass_delete_confirmed = true;
  // The confirmation alone does not start a round, so a manual one is requested with it.
  schedule.requests.manual = true;
}

void ask_halt_lift(RoundSchedule& schedule) { schedule.requests.clear_halt = true; }

void drop_requests(RoundSchedule& schedule) { schedule.requests = {}; }

bool take_halt_lift(RoundSchedule& schedule) { return std::exchange(schedule.requests.clear_halt, false); }

void round_thread_started(RoundSchedule& schedule) { schedule.running = true; }

void round_thread_ended(RoundSchedule& schedule) { schedule.running = false; }

bool take_forced(RoundSchedule& schedule) { return std::exchange(schedule.forced, false); }

void reset_retry_later(RoundSchedule& schedule) { schedule.retry_later_count = 0; }

RoundStart take_round_start(RoundSchedule& schedule) {
  RoundRequests& requests = schedule.requests;
  const RoundStart start{.manual = requests.manual,
                         .deletions_confirmed = std::exchange(requests.mass_delete_confirmed, false)};
  // Set but not cleared here: the mark lasts until take_forced reads it, after the request itself
  // is gone.
  if (requests.manual) schedule.forced = true;
  // Must come before the two requests are cleared, or it would come out false for an automatic
  // round.
  schedule.running_is_auto = requests.automatic && !requests.manual;
  requests.manual = false;
  requests.automatic = false;
  // The starting round covers the change that set this timer. The halt request is left in place
  // for take_halt_lift.
  schedule.change_at.reset();
  schedule.changed_during_round = false;
  return start;
}

namespace {

constexpr std::uint32_t kRetriesLaterInARow = 5;

}  // namespace

bool take_retry_later(RoundSchedule& schedule) {
  // Five calls in a row return true and the sixth returns false, without counting, until
  // reset_retry_later sets the count to 0.
  if (schedule.retry_later_count >= kRetriesLaterInARow) return false;
  schedule.retry_later_count += 1;
  return true;
}

SteadyTime next_due(const RoundSchedule& schedule) {
  // A change can bring the round forward but not delay it: with the timer at 60 and the change at
  // 90, the result is 60.
  if (schedule.change_at && *schedule.change_at < schedule.next_at) return *schedule.change_at;
  return schedule.next_at;
}

}  // namespace drel::sync_service
