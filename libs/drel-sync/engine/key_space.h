#pragma once
// The file keys of one device: its group and platform kind decide which keys map to which
// user-folder paths, and the local store's excluded prefixes which keys take part at all.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/keys/file_categories.h"

namespace drel::sync {

class KeySpace {
 public:
  KeySpace(LocalNamespace space, ExcludedPaths excluded);

  std::string key_of(std::string_view path) const;
  std::optional<std::string> path_of(std::string_view key) const;
  // The key maps to a syncable path of this device under no excluded prefix.
  bool takes_part(std::string_view key) const;
  // The key would take part if the folders of switched-off content kinds were not excluded:
  // its last synced version is remembered, though not published, while the kind is off.
  bool kept_while_switched_off(std::string_view key) const;
  // A segment of the key's path is longer than a file name may be here.
  bool has_overlong_name(std::string_view key) const;
  // The path to show for a key: its user-folder path, or the key itself.
  std::string display_path(std::string_view key) const;

  const LocalNamespace& space() const { return space_; }
  const ExcludedPaths& excluded() const { return excluded_; }

 private:
  LocalNamespace space_;
  ExcludedPaths excluded_;
  // The same without the folders of switched-off content kinds.
  ExcludedPaths excluded_but_content_;
};

}  // namespace drel::sync
