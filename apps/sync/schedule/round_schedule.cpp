#include "sync/schedule/round_schedule.h"

#include <utility>

namespace drel::sync_service {

RoundStart take_round_start(RoundSchedule& schedule) {
  RoundRequests& requests = schedule.requests;
  const RoundStart start{.manual = requests.manual,
                         .deletions_confirmed = std::exchange(requests.mass_delete_confirmed, false)};
  if (requests.manual) schedule.forced = true;
  schedule.running_is_auto = requests.automatic && !requests.manual;
  requests.manual = false;
  requests.automatic = false;
  schedule.change_at.reset();
  schedule.changed_during_round = false;
  return start;
}

namespace {

constexpr std::uint32_t kRetriesLaterInARow = 5;

}  // namespace

bool take_retry_later(RoundSchedule& schedule) {
  if (schedule.retry_later_count >= kRetriesLaterInARow) return false;
  schedule.retry_later_count += 1;
  return true;
}

SteadyTime next_due(const RoundSchedule& schedule) {
  if (schedule.change_at && *schedule.change_at < schedule.next_at) return *schedule.change_at;
  return schedule.next_at;
}

}  // namespace drel::sync_service
