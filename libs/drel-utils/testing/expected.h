#pragma once
// Assertions that a std::expected holds a value, printing the error it holds instead:
//   ASSERT_HAS_VALUE(write_device_info(store, key, "pc-1", record));
// fails with "write_device_info(...) holds an error: transient: timeout". An error with a
// text() member is shown through it; any other is shown by GoogleTest's printer, which
// uses the type's PrintTo or operator<< where one is declared beside it.
#include <concepts>
#include <expected>
#include <string>

#include <gtest/gtest.h>

namespace drel::utils::testing {

template <class E>
std::string describe_error(const E& error) {
  if constexpr (requires {
                  { error.text() } -> std::convertible_to<std::string>;
                }) {
    return error.text();
  } else {
    return ::testing::PrintToString(error);
  }
}

template <class T, class E>
::testing::AssertionResult holds_value(const char* expression, const std::expected<T, E>& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " holds an error: " << describe_error(result.error());
}

}  // namespace drel::utils::testing

#define EXPECT_HAS_VALUE(expression) EXPECT_PRED_FORMAT1(::drel::utils::testing::holds_value, expression)
#define ASSERT_HAS_VALUE(expression) ASSERT_PRED_FORMAT1(::drel::utils::testing::holds_value, expression)
