/*
 * Pins down which inputs the three time parsers accept, the seconds they yield and the forms they
 * refuse. The two text parsers are run over tables of Case rows, each walked by one loop; the JSON
 * test builds its values directly, because there the type of the value decides as much as its
 * content. A refusal is an empty optional throughout, so one comparison covers both outcomes.
 */
#include "drel-sync/net/time_parse.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// An empty `want` means that the text must be refused.
struct Case {
  const char* text;
  std::optional<std::int64_t> want;
};

// The main figure can be checked by hand: 2 January 2024 is day 19724, and 19724 * 86400 =
// 1704153600; 03:04:05 adds 11045, which makes 1704164645.
TEST(ParseRfc3339, ReadsTheFormsStoresSend) {
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645},
      {"  2024-01-02T03:04:05.123Z  ", 1704164645},
      {"2024-01-02T03:04:05+08:00", 1704164645},  // positive offsets are dropped: wall time as UTC
      {"2024-01-02T03:04", 1704164640},           // no seconds
      {"2023-02-30T00:00:00Z", 1677715200},       // 30 February is 2 March in 2023
      {"2024-02-30T00:00:00Z", 1709251200},       // and 1 March in a leap year
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-02T03:04:05-05:00", std::nullopt},  // negative offsets are refused
      {"2024-01-02 03:04:05Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-32T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T23:59:60Z", 1704153600},  // leap second: first second of the next minute
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
      {"9223372036854775807-12-31T23:59:59Z", std::nullopt},  // overflow is "no value"
      {"", std::nullopt},
      // Negative fields are refused, never counted backwards or multiplied past 64 bits.
      {"2000-01-01T00:-5:00Z", std::nullopt},
      {"2000-01-01T00:-0:00Z", std::nullopt},
      {"2000-01-01T-1:00:00Z", std::nullopt},
      {"2000-01-01T00:00:-1Z", std::nullopt},
      {"2000-01-01T00:-999999999999999999", std::nullopt},
      {"2000-01-01T00:00:-9223372036854775808", std::nullopt},
      {"2000-01-01T00:999999999999999999", std::nullopt},
      {"2000-01-01T00:00:9223372036854775807Z", std::nullopt},
  };
  // EXPECT_EQ goes on after a failure, so one run shows each wrong row; the streamed text tells
  // which row it was, as they share this line.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

// The accepted rows vary the weekday, the length and case of the month name, the seconds and the
// zone word.
TEST(ParseHttpDate, ReadsTheHttpDateAndRefusesOtherForms) {
  const Case cases[] = {
      {"Tue, 02 Jan 2024 03:04:05 GMT", 1704164645},
      {"02 January 2024 03:04", 1704164640},
      {"Tue, 02 jan 2024 03:04:05", 1704164645},
      {"Tuesday, 02-Jan-24 03:04:05 GMT", std::nullopt},  // obsolete dashed form
      {"Tue Jan  2 03:04:05 2024", std::nullopt},         // asctime
      {"Tue, 02 Ja 2024 03:04:05 GMT", std::nullopt},
      {"Tue, 02 Jan 2024", std::nullopt},
      {"Tue, 02 Jan 9223372036854775807 03:04:05 GMT", std::nullopt},
      {"Sat, 01 Jan 2000 00:-5:00 GMT", std::nullopt},
      {"Sat, 01 Jan 2000 00:-999999999999999999 GMT", std::nullopt},
      {"Sat, -1 Jan 2000 00:00:00 GMT", std::nullopt},
      {"Sat, 01 Jan -2000 00:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.want) << c.text;
}

TEST(ParseTimeField, TakesStringsAndNonNegativeIntegers) {
  EXPECT_EQ(parse_time_field(utils::json::Value(1700000000)), 1700000000);
  EXPECT_EQ(parse_time_field(utils::json::Value("2024-01-02T03:04:05Z")), 1704164645);
  EXPECT_EQ(parse_time_field(utils::json::Value(-1)), std::nullopt);
  EXPECT_EQ(parse_time_field(utils::json::Value(1.5)), std::nullopt);
  EXPECT_EQ(parse_time_field(utils::json::Value(nullptr)), std::nullopt);
  EXPECT_EQ(parse_time_field(utils::json::Value(true)), std::nullopt);
  // Zero is a time of its own, not a missing one, and an unsigned number is taken as long as it
  // fits.
  EXPECT_EQ(parse_time_field(utils::json::Value(std::uint64_t{0})), 0);
  EXPECT_EQ(parse_time_field(utils::json::Value(std::uint64_t{1} << 63)), std::nullopt);  // past int64
  // A floating-point value is refused even when it is whole.
  EXPECT_EQ(parse_time_field(utils::json::Value(7.0)), std::nullopt);
}

}  // namespace
}  // namespace drel::sync
