/*
 * Builds, sorts, compares and prints a list whose paths lie end to end in one text, each found
 * through its place.
 */
#include "drel-sync/path_list.h"

#include <algorithm>
#include <ostream>

namespace drel::sync {

PathList::PathList(std::initializer_list<std::string_view> paths) {
  std::size_t bytes = 0;
  for (std::string_view path : paths) bytes += path.size();
  reserve(paths.size(), bytes);
  for (std::string_view path : paths) push_back(path);
}

void PathList::reserve(std::size_t count, std::size_t bytes) {
  places_.reserve(count);
  text_.reserve(bytes);
}

void PathList::push_back(std::string_view path) {
  // The place is recorded before the text grows, because the old size is where the new path
  // begins: "ab" then "c" gives (0, 2) and (2, 1).
  places_.push_back({text_.size(), path.size()});
  text_ += path;
}

void PathList::sort() {
  // Orders the places by the text they point at.
  std::ranges::sort(places_, {}, [this](Place place) { return view(place); });
}

bool operator==(const PathList& a, const PathList& b) { return std::ranges::equal(a, b); }

bool operator==(const PathList& a, const std::vector<std::string>& b) { return std::ranges::equal(a, b); }

void PrintTo(const PathList& paths, std::ostream* out) {
  *out << '{';
  const char* separator = "";
  for (std::string_view path : paths) {
    *out << separator << '"' << path << '"';
    separator = ", ";
  }
  *out << '}';
}

}  // namespace drel::sync
