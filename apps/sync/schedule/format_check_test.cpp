#include "sync/schedule/format_check.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

using namespace std::chrono_literals;

const SteadyTime kStart = SteadyTime{} + 1000s;

// Once per library and key: retried hourly after an attempt, never after it completed, and
// asked at once for another token.
TEST(FormatCheck, DueOncePerTokenRetriedHourly) {
  FormatCheck check;
  const std::optional<std::string> token = "lib\nkey";
  EXPECT_FALSE(format_check_due(check, std::nullopt, kStart));
  EXPECT_EQ(format_check_due(check, token, kStart), token);
  record_format_check_attempt(check, *token, kStart);
  EXPECT_FALSE(format_check_due(check, token, kStart + 3599s));
  EXPECT_EQ(format_check_due(check, token, kStart + 3600s), token);
  EXPECT_EQ(format_check_due(check, "lib\nother key", kStart + 1s), "lib\nother key");
  note_format_checked(check, *token);
  EXPECT_FALSE(format_check_due(check, token, kStart + 100000s));
}

TEST(FormatCheck, ForgottenChecksAreDueAgain) {
  FormatCheck check;
  record_format_check_attempt(check, "a", kStart);
  note_format_checked(check, "b");
  forget_format_check(check);
  EXPECT_EQ(format_check_due(check, "a", kStart), "a");
  EXPECT_EQ(format_check_due(check, "b", kStart), "b");
}

}  // namespace
}  // namespace drel::sync_service
