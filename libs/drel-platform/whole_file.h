#pragma once
// Reading a small file whole: records, keys, caches.
#include <filesystem>
#include <optional>

#include "drel-platform/file_system.h"
#include "drel-utils/bytes.h"

namespace drel::platform {

// The file's bytes; none when it does not exist. `open_flags` are added to O_RDONLY (such
// as O_NOFOLLOW). A folder is a failure (EISDIR), not a file.
SysResult<std::optional<utils::Bytes>> read_whole_file(const std::filesystem::path& path, int open_flags = 0,
                                                       FileSystem& files = system_file_system());

// Reads what is left of an open descriptor.
SysResult<utils::Bytes> read_rest(int fd);

}  // namespace drel::platform
