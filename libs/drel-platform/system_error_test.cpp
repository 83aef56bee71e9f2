/*
 * Pins system_error_text to fixed English wordings and to the standard library's messages, so the
 * expectations hold only where the system's messages are untranslated.
 */
#include "drel-platform/system_error.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

TEST(SystemErrorText, ReadsAsTheSystemWordsIt) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"}, {EACCES, "Permission denied"},
      {ENOSPC, "No space left on device"},   {0, "Success"},
      {99999, "Unknown error 99999"},        {-1, "Unknown error -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_error_text(c.code), c.text) << c.code;
}

// Codes 0 to 139 run past the last Linux errno, 133, so the wording for unknown codes is compared
// too.
TEST(SystemErrorText, MatchesTheStandardLibrarysMessageForEveryCode) {
  // Texts that used to come from std::error_code must not change wording.
  for (int code = 0; code < 140; ++code)
    EXPECT_EQ(system_error_text(code), std::error_code(code, std::generic_category()).message()) << code;
}

}  // namespace
}  // namespace drel::platform
