/*
 * Tries the listed prefixes first, then gives the path's first segment to the optional name test.
 */
#include "drel-sync/keys/excluded_paths.h"

#include "drel-sync/keys/file_categories.h"

namespace drel::sync {

bool ExcludedPaths::covers(std::string_view path) const {
  if (is_under_any_prefix(prefixes, path)) return true;
  return top_names != nullptr && top_names(path.substr(0, path.find('/')));
}

}  // namespace drel::sync
