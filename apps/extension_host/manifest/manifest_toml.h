#pragma once
// Maps the text of "extension.toml" onto the manifest's fields. Errors read like the
// TOML reader's: a position line with the faulty line of the file marked, then the cause
// ("missing field `exe`", "invalid type: integer `5`, expected a string", ...).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "extension_host/manifest/options.h"

namespace drel::ext_host {

// "exe": a string, or a table of strings keyed by platform.
struct ExeTable {
  std::vector<std::pair<std::string, std::string>> by_platform;
};
using ExeSpec = std::variant<std::string, ExeTable>;

struct ManifestFile {
  std::string name;
  ExeSpec exe;
  std::vector<std::string> args;
  std::vector<std::uint32_t> protocol;
  std::vector<std::string> want;
  std::vector<OptionSpec> option;
};

std::expected<ManifestFile, std::string> parse_manifest_toml(std::string_view text);

}  // namespace drel::ext_host
