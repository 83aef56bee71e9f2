#pragma once
// The service's own folders that lie inside the user folder: never synced, never watched.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/keys/excluded_paths.h"

namespace drel::sync_service {

struct LocalOnlyDirs {
  // "state", "cache" and "logs" beside the state folder's parent, and the program's folder,
  // relative to the user folder when inside it: what the start-up log line names.
  std::vector<std::string> candidates;
  // The candidates, plus the state folder itself (or, when the state folder is the user
  // folder, the service's own entries there).
  sync::ExcludedPaths all;
};

LocalOnlyDirs find_local_only_dirs(const std::filesystem::path& user_dir, const std::filesystem::path& state_dir,
                                   const std::optional<std::filesystem::path>& program_dir);

// The same folder, by name or on disk.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The running program's folder, when known.
std::optional<std::filesystem::path> program_dir();

// ["a", "b"]: texts in double quotes (quotes and backslashes escaped), comma and blank between.
std::string quoted_list(const std::vector<std::string>& items);

inline constexpr const char* kLocalOnlyDirsText = "用户目录下的本机目录不同步: {}";

}  // namespace drel::sync_service
