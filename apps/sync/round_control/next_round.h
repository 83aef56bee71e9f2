#pragma once
// When the runner's next round comes after a round could not start, or after a halt was
// lifted from outside a round.
#include <string>

namespace drel::sync_service {

struct Runner;

// A round could not start: logged, rescheduled after the backoff, recorded as the last round;
// the state is saved and the status published.
void fail_round_start(Runner& runner, const std::string& text);

// A round soon, after the request delay: a command or a settings change altered what rounds do.
void schedule_round_soon(Runner& runner);

// Lifts a halt (except the unfinished group join), saves the state and schedules a round
// after the request delay.
void resume_and_schedule_round(Runner& runner);

}  // namespace drel::sync_service
