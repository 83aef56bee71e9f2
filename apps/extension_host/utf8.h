#pragma once
// UTF-8 checks for texts that arrive as plain bytes (file contents, command-line values).
#include <string>
#include <string_view>

namespace drel::ext_host {

bool is_valid_utf8(std::string_view text);
// Each ill-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace drel::ext_host
