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

// The longest text from a server (an account id, an e-mail, an error description) that may reach
// a status, a reply, a path or a log line; a longer one makes the whole reply malformed.
inline constexpr std::size_t kMaxServerTextBytes = 1024;
inline bool fits_server_text(std::string_view text) { return text.size() <= kMaxServerTextBytes; }

// Reply bodies of the vendor's login and authorization server, and of its storage API.
inline constexpr std::uint64_t kLoginReplyCap = 1'048'576;
inline constexpr std::uint64_t kServiceApiReplyCap = 16'777'216;

}  // namespace drel::sync
