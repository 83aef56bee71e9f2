#include "drel-sync/keys/excluded_paths.h"

#include <algorithm>

#include "drel-sync/keys/file_categories.h"

namespace drel::sync {

bool ExcludedPaths::covers(std::string_view path) const {
  if (is_under_any_prefix(prefixes, path)) return true;
  return std::ranges::any_of(beginnings, [&](const std::string& beginning) { return path.starts_with(beginning); });
}

}  // namespace drel::sync
