/*
 * Splits the work in two: machine_name() gathers the inputs from the system, and
 * machine_name_from() chooses between them without touching it.
 */
#include "drel-platform/machine_name.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "drel-utils/text.h"

namespace drel::platform {
namespace {

std::optional<std::string> usable(std::string_view text) {
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = utils::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> machine_name_from(std::optional<std::string_view> variable,
                                             std::optional<std::string_view> host) {
  if (variable) return usable(*variable);
  if (!host) return std::nullopt;
  // Without a dot find() gives npos and substr() keeps the whole name; ".hidden" gives an empty
  // label and so no name.
  return usable(host->substr(0, host->find('.')));
}

std::optional<std::string> machine_name() {
  std::optional<std::string_view> variable;
  if (const char* value = std::getenv("COMPUTERNAME")) variable = value;
  // The last byte is never offered to gethostname(), so the zeroed buffer stays terminated
  // whatever the call writes.
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  std::optional<std::string_view> host;
  if (!variable && ::gethostname(buffer.data(), buffer.size() - 1) == 0) host = std::string_view(buffer.data());
  return machine_name_from(variable, host);
}

}  // namespace drel::platform
