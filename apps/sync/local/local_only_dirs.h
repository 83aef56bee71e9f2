#pragma once
// The service's own folders that lie inside the user folder: never synced, never watched.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drel::sync_service {

struct LocalOnlyDirs {
  // "state", "cache" and "logs" beside the state folder's parent, and the program's folder,
  // relative to the user folder when inside it: what the start-up log line names.
  std::vector<std::string> candidates;
  // The candidates, plus the state folder itself (or, when the state folder is the user
  // folder, the service's own files there).
  std::vector<std::string> all;
};

LocalOnlyDirs find_local_only_dirs(const std::filesystem::path& user_dir, const std::filesystem::path& state_dir,
                                   const std::optional<std::filesystem::path>& program_dir);

// Where a round records how far the user folder got with its publication.
inline constexpr std::string_view kApplyRecordFile = "apply-record";
// Where a round keeps what the last complete blob collection saw.
inline constexpr std::string_view kCollectionMemoFile = "collection-record";
// Where a round keeps this device's newest manifest as the store last showed it.
inline constexpr std::string_view kOwnPublicationFile = "publication-record";

// Where a round keeps the contents of the files it merges, for merges whose base the store
// no longer has.
inline constexpr std::string_view kMergeBasesFolder = "merge-bases";

// The service's own files when the state folder is the user folder itself.
inline constexpr std::array<std::string_view, 15> kOwnFilesInUserDir = {"secrets.bin",        "state.json",
                                                                        "state.json.bad",     "usage.json",
                                                                        "settings.toml",      "learn",
                                                                        "usage.tmp",          "settings.tmp",
                                                                        "apply-record",       "apply-record.tmp",
                                                                        "collection-record",  "collection-record.tmp",
                                                                        "publication-record", "publication-record.tmp",
                                                                        "merge-bases"};

// The same folder, by name or on disk.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The running program's folder, when known.
std::optional<std::filesystem::path> program_dir();

// ["a", "b"]: texts in double quotes (quotes and backslashes escaped), comma and blank between.
std::string quoted_list(const std::vector<std::string>& items);

inline constexpr const char* kLocalOnlyDirsText = "用户目录下的本机目录不同步: {}";

}  // namespace drel::sync_service
