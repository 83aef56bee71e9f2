/*
 * Checks relative paths and derives them from absolute ones, working on text alone without
 * touching the disk. Because of that, links are not resolved and a ".." is refused rather than
 * worked out.
 */
#include "sync/local/relative_path.h"

#include "drel-utils/text.h"

namespace drel::sync_service {

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (char c : path) {
    if (c == '\\' || c == ':' || (static_cast<unsigned char>(c) < 0x20)) return false;
  }
  // Leaves by one of the two returns: a bad segment refuses the path, and a good segment with no
  // slash after it ends it. For "a/" the rest becomes empty after the slash, and that empty
  // segment is refused.
  for (std::string_view rest = path;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> user_relative_path(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto folder_it = folder.begin();
  auto path_it = path.begin();
  for (; folder_it != folder.end(); ++folder_it, ++path_it) {
    // A trailing separator of the folder shows up as an empty last component.
    if (folder_it->empty() && std::next(folder_it) == folder.end()) break;
    // Whole components are compared, so "/u/rootx/a" is not below "/u/root".
    if (path_it == path.end() || *path_it != *folder_it) return std::nullopt;
  }
  std::string relative;
  for (; path_it != path.end(); ++path_it) {
    std::string name = path_it->string();
    // A trailing separator of the path gives an empty last component, which is dropped; an empty
    // one elsewhere is refused below.
    if (name.empty() && std::next(path_it) == path.end()) break;
    if (name.empty() || name == "." || name == ".." || name == "/" || !utils::is_valid_utf8(name)) return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

}  // namespace drel::sync_service
