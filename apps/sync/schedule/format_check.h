#pragma once
// The store's format-level check, run once per key and library and retried at most hourly
// until it completes. Its key-check token names the library and key it was run for; the main
// thread alone changes it, through the operations below.
#include <optional>
#include <string>

#include "sync/schedule/round_schedule.h"

namespace drel::sync_service {

struct FormatCheck {
  std::optional<std::string> verified_token;   // the check completed for this library and key
  std::optional<std::string> attempted_token;  // the last round that took it along
  std::optional<SteadyTime> attempted_at;
};

// The key changed or the configuration was cleared: nothing counts as checked or tried.
void forget_format_check(FormatCheck& check);

// The token to check at `now` for the current `token` (none without a key and library), or
// none when that check has completed or was tried within the hour.
std::optional<std::string> format_check_due(const FormatCheck& check, const std::optional<std::string>& token,
                                            SteadyTime now);

// A round that takes the check along records it as attempted.
void record_format_check_attempt(FormatCheck& check, const std::string& token, SteadyTime now);

// The round's check ran to an answer for `token`: not asked again for that library and key.
void note_format_checked(FormatCheck& check, const std::string& token);

}  // namespace drel::sync_service
