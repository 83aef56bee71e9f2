/*
 * Works out which of the service's folders lie inside the user folder and so have to be left out
 * there. Candidates are built from the state folder's location and the program's folder, turned
 * into paths relative to the user folder, and dropped when they are not below it. The state folder
 * joins last, as one prefix when it lies below the user folder, or as the service's own entry
 * names when the two are the same folder.
 */
#include "sync/local/local_only_dirs.h"

#include <algorithm>
#include <system_error>

#include "sync/local/own_state_files.h"
#include "sync/local/relative_path.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;

fs::path without_trailing_separator(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // The normal form of "a/b/" still ends in a separator and has no filename, so its parent "a/b"
  // is taken; a root stays as it is.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

bool equals_or_contains(const std::string& kept, const std::string& path) {
  // With "own" kept, "own/x" is inside but "owner" is not, because the character after the kept
  // text has to be '/'.
  return path == kept || (path.size() > kept.size() && path.starts_with(kept) && path[kept.size()] == '/');
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  if (without_trailing_separator(a) == without_trailing_separator(b)) return true;
  std::error_code error;
  // Catches two spellings of one folder, such as a symbolic link. If the file system cannot
  // compare them, the answer is false instead of an exception.
  return fs::equivalent(a, b, error);
}

LocalOnlyDirs find_local_only_dirs(const fs::path& user_dir, const fs::path& state_dir,
                                   const std::optional<fs::path>& program) {
  std::vector<fs::path> candidates;
  const fs::path state = without_trailing_separator(state_dir);
  const fs::path parent = state.parent_path();
  // A state folder "/u/app/state/sync" has the grandparent "/u/app", which gives "/u/app/state",
  // "/u/app/cache" and "/u/app/logs". A parent that is empty or a root gives no candidates.
  if (!parent.empty() && parent != state && parent.has_relative_path()) {
    const fs::path grandparent = parent.parent_path();
    if (!grandparent.empty() && grandparent != parent) {
      for (const char* name : {"state", "cache", "logs"}) candidates.push_back(grandparent / name);
    }
  }
  if (program && !program->empty()) candidates.push_back(*program);

  LocalOnlyDirs dirs;
  for (const fs::path& candidate : candidates) {
    if (auto relative = user_relative_path(user_dir, candidate)) add_once(dirs.candidates, std::move(*relative));
  }
  // Copied before the state folder is added, so the list of candidates stays without it.
  dirs.all.prefixes = dirs.candidates;
  std::vector<std::string>& prefixes = dirs.all.prefixes;
  if (same_folder(user_dir, state_dir)) {
    sync::ExcludedPaths own = own_state_exclusions();
    for (std::string& name : own.prefixes) add_once(prefixes, std::move(name));
    dirs.all.top_names = own.top_names;
  } else if (auto relative = user_relative_path(user_dir, state_dir)) {
    // A candidate "state" already takes in "state/sync", which then needs no prefix of its own.
    bool covered = std::any_of(prefixes.begin(), prefixes.end(),
                               [&](const std::string& kept) { return equals_or_contains(kept, *relative); });
    if (!covered) prefixes.push_back(std::move(*relative));
  }
  return dirs;
}

std::optional<fs::path> program_dir() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace drel::sync_service
