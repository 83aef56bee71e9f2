#pragma once
// Copies of the local settings (the group files of the user folder) kept under
// "data/.backup/sync" before a group change rewrites them; the newest three stay.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "drel-sync/engine/local_store.h"

namespace drel::sync_service {

inline constexpr std::string_view kBackupFolder = "data/.backup/sync";
inline constexpr std::size_t kBackupsKept = 3;

// Orders backup folder names: the 15-byte time stamp, then the "-n" suffix (none counts 1).
std::pair<std::string, std::uint64_t> backup_sort_key(std::string_view name);

// Makes a backup named after `now` (Unix seconds, UTC) and prunes the older ones; the path
// of the new backup, or the user text.
std::expected<std::filesystem::path, std::string> backup_local_settings(const std::filesystem::path& user_dir,
                                                                        sync::LocalStore& local, std::int64_t now);

}  // namespace drel::sync_service
