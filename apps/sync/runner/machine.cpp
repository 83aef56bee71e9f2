/*
 * Reads the name from the environment and returns nothing when it is unset, blank or not valid
 * UTF-8, without repairing bad text.
 */
#include "sync/runner/machine.h"

#include <cstdlib>

#include "drel-utils/text.h"

namespace drel::sync_service {

std::optional<std::string> machine_name() {
  const char* value = std::getenv("COMPUTERNAME");
  if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
  auto trimmed = utils::trim_unicode_whitespace(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace drel::sync_service
