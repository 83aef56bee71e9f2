#pragma once
// Reading a small file whole: records, keys, caches.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "drel-platform/file_system.h"
#include "drel-utils/bytes.h"

namespace drel::platform {

// The file's bytes; none when it does not exist. `open_flags` are added to O_RDONLY (such
// as O_NOFOLLOW). A folder is a failure (EISDIR), not a file.
SysResult<std::optional<utils::Bytes>> read_whole_file(const std::filesystem::path& path, int open_flags = 0,
                                                       FileSystem& files = system_file_system());

// The file's bytes read straight into `text`, which they replace: a large file is neither copied
// from pieces nor held twice. False (and `text` empty) when the file does not exist.
SysResult<bool> read_whole_text(const std::filesystem::path& path, std::string& text, int open_flags = 0,
                                FileSystem& files = system_file_system());

// Hands the file's bytes to `take` a piece at a time, in order, until the file ends or `take`
// returns false: a large file whose beginning tells enough is never held whole. False when the
// file does not exist.
SysResult<bool> read_file_pieces(const std::filesystem::path& path, int open_flags, FileSystem& files,
                                 const std::function<bool(utils::ByteView)>& take);

// The same from an open descriptor, from where it stands.
SysResult<void> read_fd_pieces(int fd, const std::function<bool(utils::ByteView)>& take);

// Reads what is left of an open descriptor.
SysResult<utils::Bytes> read_rest(int fd);

}  // namespace drel::platform
