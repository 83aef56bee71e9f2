#pragma once
// "settings.toml" in the state folder: the settings of an imported configuration link,
// rebuilt whole in a fixed key order (never a credential), and the user-folder trees that
// switched-off content kinds keep out of the file sync.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drel-sync-ipc/settings.h"
#include "sync/local/own_state_files.h"

namespace drel::sync_service {

// A TOML table under construction: keys in insertion order, each with its rendered value.
// Setting a key the table has replaces the value at the key's place.
class TomlTable {
 public:
  void set_rendered(std::string_view key, std::string value);
  // One "key = value" line per key.
  std::string render_lines() const;
  // "{ key = value, … }" on one line.
  std::string render_inline() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A TOML basic string: double quotes, with \b \t \n \f \r \" \\ and \uXXXX for the other
// control characters.
std::string toml_basic_string(std::string_view text);

void toml_set_bool(TomlTable& table, std::string_view key, bool value);
void toml_set_string(TomlTable& table, std::string_view key, std::string_view value);
void toml_set_integer(TomlTable& table, std::string_view key, long long value);
// The kind tag of a backend table.
void toml_set_type(TomlTable& table, std::string_view type);
// "content" with all six switches, in their order.
void write_content_table(TomlTable& root, const ipc::SyncContent& content);

// The whole document for `settings`.
std::string settings_toml_text(const ipc::SyncSettings& settings);
// Writes the document over `file` atomically (temporary "settings.tmp"); the error is the
// text of the atomic write.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& file,
                                                     const ipc::SyncSettings& settings);

// User-folder prefixes of the switched-off kinds: "themes" and "mobile/skins", "extensions",
// "schemas", in that order. The learning kinds concern no user-folder tree.
std::vector<std::string> excluded_content_dirs(const ipc::SyncContent& content);

}  // namespace drel::sync_service
