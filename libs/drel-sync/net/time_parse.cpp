/*
 * Turns RFC 3339 texts, HTTP dates and JSON time fields into whole seconds since 1970-01-01, or
 * into no value. The two text parsers cut their input into fields, read the numbers with
 * field_number and the clock with read_time, and meet in calendar_seconds, which checks the ranges
 * and does the sum. A JSON string goes through the RFC 3339 parser, an integer is taken as it
 * stands. No state is kept, and the pieces cut out on the way are views into the caller's text.
 */
#include "drel-sync/net/time_parse.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace drel::sync {
namespace {

// Compared by hand, so the answer does not hang on the locale, and a byte above 127 is simply no
// space; std::isspace would need a cast first.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional leading "+" or "-"; none when empty, a sign alone,
// any other character, or beyond 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    // The sign is applied to each digit, so the lowest 64-bit value can be read although its
    // magnitude has no positive counterpart. "-12" goes 0, -1, -10, -12.
    if (__builtin_add_overflow(value, negative ? -digit : digit, &value)) return std::nullopt;
  }
  return value;
}

// Gives one piece more than there are separators: an empty text yields one empty piece, and
// "03::05" an empty middle one, which signed_decimal refuses.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// A field of a date or a time: a decimal integer that is not negative. "-5" is refused
// rather than read as five units back.
std::optional<std::int64_t> field_number(std::string_view s) {
  // Catches "-0" as well, which signed_decimal would return as an acceptable 0.
  if (s.starts_with('-')) return std::nullopt;
  return signed_decimal(s);
}

struct TimeOfDay {
  std::int64_t hour = 0, minute = 0, second = 0;
};

// "HH:MM" or "HH:MM:SS"; further pieces are ignored.
std::optional<TimeOfDay> read_time(std::string_view text) {
  auto parts = split(text, ':');
  if (parts.size() < 2) return std::nullopt;
  auto h = field_number(parts[0]);
  auto m = field_number(parts[1]);
  if (!h || !m) return std::nullopt;
  std::int64_t s = 0;
  // Missing seconds count as 0, but "03:04:" has an empty third piece and is refused.
  if (parts.size() >= 3) {
    auto sv = field_number(parts[2]);
    if (!sv) return std::nullopt;
    s = *sv;
  }
  return TimeOfDay{*h, *m, s};
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12, day 1-31 without
// checking the month's length), with checked arithmetic.
std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Keep the year in a range where every product below fits comfortably.
  if (y < -1'000'000'000'000LL || y > 1'000'000'000'000LL) return std::nullopt;
  // January and February become months 10 and 11 of the year before, which puts the leap day at
  // the very end of the counted year.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years or 146097 days. The 399 makes the division round down below zero: year -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  // Days before month mp in a year starting in March: 0 for March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = 0;
  if (__builtin_mul_overflow(era, 146097, &days)) return std::nullopt;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
  // gives 0.
  if (__builtin_add_overflow(days, doe - 719468, &days)) return std::nullopt;
  return days;
}

// Checks the ranges for both text formats. Second 60 is allowed for a leap second and runs into
// the next minute; a result before 1970 is refused.
std::optional<std::int64_t> calendar_seconds(std::int64_t year, std::int64_t month, std::int64_t day,
                                             const TimeOfDay& t) {
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60) return std::nullopt;
  auto days = days_from_civil(year, month, day);
  if (!days) return std::nullopt;
  std::int64_t total = 0;
  // Can overflow: a year near 10^12 passes days_from_civil, and its 3.65 * 10^14 days times 86400
  // exceed 64 bits.
  if (__builtin_mul_overflow(*days, 86400, &total)) return std::nullopt;
  std::int64_t clock = 0;
  if (__builtin_mul_overflow(t.hour, 3600, &clock)) return std::nullopt;
  std::int64_t minutes = 0;
  if (__builtin_mul_overflow(t.minute, 60, &minutes)) return std::nullopt;
  if (__builtin_add_overflow(clock, minutes, &clock)) return std::nullopt;
  if (__builtin_add_overflow(clock, t.second, &clock)) return std::nullopt;
  if (__builtin_add_overflow(total, clock, &total)) return std::nullopt;
  if (total < 0) return std::nullopt;
  return total;
}

// Looks at the first three letters in either case, so "January" and "jan" both give 1.
std::optional<int> month_number(std::string_view name) {
  if (name.size() < 3) return std::nullopt;
  std::string lower;
  for (char c : name.substr(0, 3)) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (lower == kMonths[i]) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  text = trim(text);
  auto t_pos = text.find('T');
  if (t_pos == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t_pos);
  std::string_view time = text.substr(t_pos + 1);

  auto dash1 = date.find('-');
  if (dash1 == std::string_view::npos) return std::nullopt;
  auto dash2 = date.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos) return std::nullopt;
  std::string_view day_text = date.substr(dash2 + 1);
  day_text = day_text.substr(0, day_text.find('-'));
  auto year = field_number(date.substr(0, dash1));
  auto month = field_number(date.substr(dash1 + 1, dash2 - dash1 - 1));
  auto day = field_number(day_text);
  if (!year || !month || !day) return std::nullopt;

  while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
  // Drops a fraction or positive offset. A negative offset stays, so in "03:04:05-05:00" the piece
  // "05-05" fails as seconds.
  time = time.substr(0, time.find_first_of(".+"));
  auto clock = read_time(time);
  if (!clock) return std::nullopt;
  return calendar_seconds(*year, *month, *day, *clock);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim(text);
  // The weekday before the comma is dropped unchecked; the rest is read by position, and words
  // after the clock, such as GMT, are ignored.
  if (auto comma = text.find(','); comma != std::string_view::npos) text = trim(text.substr(comma + 1));
  std::vector<std::string_view> words;
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  }
  // The dashed form "02-Jan-24 03:04:05 GMT" has three words and ends here.
  if (words.size() < 4) return std::nullopt;
  auto day = field_number(words[0]);
  auto month = month_number(words[1]);
  auto year = field_number(words[2]);
  auto clock = read_time(words[3]);
  if (!day || !month || !year || !clock) return std::nullopt;
  return calendar_seconds(*year, *month, *day, *clock);
}

std::optional<std::int64_t> parse_time_field(const utils::json::Value& value) {
  // A string that does not parse is none at once; it is not tried as a number.
  if (auto text = utils::json::as_string(value)) return parse_rfc3339(*text);
  if (auto seconds = utils::json::as_i64(value); seconds && *seconds >= 0) return *seconds;
  return std::nullopt;
}

}  // namespace drel::sync
