#pragma once
// The decimal number forms of the learning texts. Each reader refuses an overflow instead of
// wrapping, and the counts they feed saturate when summed.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace drel::sync {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// An optional "+", then one or more ASCII digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_plus_u64(std::string_view text);
// An optional "+" or "-", then one or more ASCII digits, fitting in a signed 64-bit value.
std::optional<std::int64_t> parse_signed_i64(std::string_view text);
// parse_plus_u64 of the text trimmed of white space; anything unreadable (a "-" too) is 0.
std::uint64_t number_or_zero(std::string_view text);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

}  // namespace drel::sync
