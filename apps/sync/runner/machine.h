#pragma once
#include <optional>
#include <string>

namespace drel::sync_service {

// Stand-in until the platform's machine name is available: $COMPUTERNAME, trimmed.
std::optional<std::string> machine_name();

}  // namespace drel::sync_service
