/*
 * Reads decimal text strictly: the public readers deal with sign or white space, then leave the
 * digits to one shared loop that refuses empty text, foreign characters and overflow.
 */
#include "drel-sync/learn/decimal.h"

#include "drel-utils/text.h"

namespace drel::sync {
namespace {

std::optional<std::uint64_t> digits_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a digit 5 just reaches the 64-bit maximum, while a 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (value > (kU64Max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_plus_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return digits_u64(text);
}

std::optional<std::int64_t> parse_signed_i64(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = digits_u64(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // The lowest value's magnitude is one above kMax, so it cannot be cast and then negated like
    // the others.
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::uint64_t number_or_zero(std::string_view text) {
  return parse_plus_u64(utils::trim_unicode_whitespace(text)).value_or(0);
}

}  // namespace drel::sync
