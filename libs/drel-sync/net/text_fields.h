#pragma once
// Small readers for the texts servers send in headers and XML fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drel::sync {

// An unsigned decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace drel::sync
