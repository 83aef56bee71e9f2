#pragma once
// The identities of the configured storage and library that the status and the scheduling
// compare against: the library id (storage plus library) and the key-check token (library
// plus sync key). Absent without a backend, or without a sync key for the token.
#include <optional>
#include <string>

namespace drel::sync_service {

struct Runner;

std::optional<std::string> current_library_id(const Runner& runner);
std::optional<std::string> current_key_check_token(const Runner& runner);

}  // namespace drel::sync_service
