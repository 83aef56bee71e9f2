#pragma once
// Walking below a root folder without ever following a link. The root itself may be a link
// (the user may keep the folder elsewhere); no component below it is followed, so nothing
// outside the root can be reached through a planted link.
#include <filesystem>
#include <span>
#include <string>

#include "drel-platform/file_system.h"

namespace drel::platform {

// Opens a folder for walking (following links, as the folder itself may be one).
SysResult<UniqueFd> open_root_folder(FileSystem& fs, const std::filesystem::path& root);

// Opens the folder reached from `root_fd` through `segments`, one component at a time with
// O_NOFOLLOW. A component that is a link fails with ELOOP. With `create`, missing folders are
// made on the way, each followed by a flush of the folder holding it. No segments opens
// `root_fd` itself again.
SysResult<UniqueFd> open_folder_below(FileSystem& fs, int root_fd, std::span<const std::string> segments, bool create);

// Opens one child folder of `dir_fd` without following it; a link fails with ELOOP.
SysResult<UniqueFd> open_child_folder(FileSystem& fs, int dir_fd, const std::string& name);

}  // namespace drel::platform
