/*
 * Compares the current token with the last completed and last attempted ones to decide whether the
 * check is due; the two recording functions store what that comparison reads.
 */
#include "sync/schedule/format_check.h"

namespace drel::sync_service {
namespace {

constexpr std::chrono::seconds kFormatCheckRetry{3600};

}  // namespace

void forget_format_check(FormatCheck& check) { check = FormatCheck{}; }

std::optional<std::string> format_check_due(const FormatCheck& check, const std::optional<std::string>& token,
                                            SteadyTime now) {
  if (!token || token == check.verified_token) return std::nullopt;
  // The hour binds the attempted token alone: a different one is due at once, and at exactly 3600
  // seconds the same one is due again.
  if (token == check.attempted_token && check.attempted_at && now - *check.attempted_at < kFormatCheckRetry)
    return std::nullopt;
  return token;
}

void record_format_check_attempt(FormatCheck& check, const std::string& token, SteadyTime now) {
  check.attempted_token = token;
  check.attempted_at = now;
}

void note_format_checked(FormatCheck& check, const std::string& token) { check.verified_token = token; }

}  // namespace drel::sync_service
