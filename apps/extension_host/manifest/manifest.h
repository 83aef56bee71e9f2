#pragma once
// An extension's "extension.toml": what to start, with which arguments, the protocol
// versions it speaks, the capabilities it asks for and the options the user can set.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "extension_host/manifest/options.h"

namespace drel::ext_host {

struct ExtensionManifest {
  std::string id;                // the folder's name
  std::string name;              // the file's "name", or the id
  std::filesystem::path folder;  // as handed to the load
  std::filesystem::path exe;     // canonical, a regular file inside the canonical folder
  std::vector<std::string> args;
  std::vector<std::string> want;
  std::vector<std::uint32_t> protocol;
  std::vector<OptionSpec> option;
};

// Loads and checks the manifest of the extension in `folder`; the error is the text that
// the extension's status and log line carry.
std::expected<ExtensionManifest, std::string> load_extension_manifest(const std::filesystem::path& folder);

}  // namespace drel::ext_host
