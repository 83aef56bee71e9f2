/*
 * Splitting keeps empty segments, so "a//b" gives "a", "" and "b", and an empty path gives one
 * empty segment.
 */
#include "drel-utils/path_segments.h"

namespace drel::utils {

std::vector<std::string> split_relative_path(std::string_view path) {
  std::vector<std::string> segments;
  for (;;) {
    std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    // With no slash left, substr(0, npos) above has already taken the whole rest.
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

std::filesystem::path join_relative_path(const std::filesystem::path& folder, std::string_view path) {
  std::filesystem::path joined = folder;
  for (const std::string& segment : split_relative_path(path)) joined /= segment;
  return joined;
}

}  // namespace drel::utils
