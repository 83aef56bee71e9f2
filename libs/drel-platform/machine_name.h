#pragma once
// The machine's name as a device-name source: COMPUTERNAME when set (as on the product's
// original platform), else the host name's first label.
#include <optional>
#include <string>
#include <string_view>

namespace drel::platform {

// COMPUTERNAME when the variable is set: trimmed, none when blank or not UTF-8. Only when it
// is unset: the text of gethostname() before the first ".", trimmed, none when empty or not UTF-8.
std::optional<std::string> machine_name();

// The rule above over given inputs (`variable` none = unset, `host` none = no host name).
std::optional<std::string> machine_name_from(std::optional<std::string_view> variable,
                                             std::optional<std::string_view> host);

}  // namespace drel::platform
