#pragma once
// Which user-folder files take part in the sync, and under which file key. Some files
// are shared by every device, some by the devices of one platform kind, some by the
// devices of one group; the file key carries that distinction as a prefix. Pure
// functions: the scan, the watcher, the round and the commands all use these and keep
// no copy of the rules. Paths and keys are "/"-separated and compared byte-wise.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drel-sync/device_kind.h"
#include "drel-sync/keys/excluded_paths.h"

namespace drel::sync {

enum class FileCategory { Shared, Platform, Group };

// What the key mapping needs to know about this device.
struct LocalNamespace {
  std::string group_id;
  DeviceKind kind = DeviceKind::Desktop;
};

// False for paths that never sync: hidden names, temporaries, backups and conflict
// copies, databases, the service's own folders, learning tables and statistics.
bool is_syncable(std::string_view path);

FileCategory file_category(std::string_view path);

// "desktop" or "mobile".
std::string_view platform_folder(DeviceKind kind);

// Shared: the path; Platform: "{desktop|mobile}/{path}"; Group: "groups/{group}/{path}".
std::string local_to_remote_key(std::string_view path, const LocalNamespace& ns);

// The user-folder path of a file key, or none when the key belongs to another group or
// platform kind or to no valid category.
std::optional<std::string> remote_to_local_path(std::string_view key, const LocalNamespace& ns);

// True when the path equals one of the prefixes or lies below it ("themes" covers
// "themes/a" but not "themes2/a").
bool is_under_any_prefix(std::span<const std::string> prefixes, std::string_view path);

// Whether the round handles this file key on this device.
bool key_takes_part(const LocalNamespace& ns, const ExcludedPaths& excluded, std::string_view key);

}  // namespace drel::sync
