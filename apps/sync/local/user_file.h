#pragma once
// Opening and hashing one file of the user folder without following a link anywhere below
// the folder: a planted link reads as absent, so nothing outside the folder is ever read.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drel-platform/clock.h"
#include "drel-platform/file_stamp.h"
#include "drel-platform/file_system.h"
#include "drel-utils/bytes.h"
#include "sync/local/file_hash_cache.h"

namespace drel::sync_service {

// Files above this size count as changed without being read (the engine never syncs them).
inline constexpr std::uint64_t kLargestHashedFile = 67'108'864;

// "No such file" and "not a directory" (a path below a regular file, "a.txt/b") both mean
// nothing is there: neither may fail a read, a size or a delete.
inline bool is_absent_error(int code) { return code == ENOENT || code == ENOTDIR; }

struct OpenedUserFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
  unsigned mode = 0;
  platform::FileStamp stamp;
};

// The regular file at the relative `path` (assumed safe) below `root`, opened for reading.
// None when nothing readable is there: missing, a link at any component, a folder, or not a
// regular file. Other failures are errors.
platform::SysResult<std::optional<OpenedUserFile>> open_user_file(platform::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view path);

platform::SysResult<utils::Bytes> read_whole(int fd, std::uint64_t size_hint);

// SHA-256 of the rest of the file as 64 lower-case hex digits, read in chunks.
platform::SysResult<std::string> hash_stream(int fd);

// What the change scan and the local-change path need of a file.
struct CurrentHash {
  enum class Kind { Hashed, Unreadable, TooLarge } kind = Kind::Unreadable;
  sync::ContentHash hash;  // set for Hashed
};
// The file's content hash; missing, unreadable, a folder or a link give Unreadable; a file over
// kLargestHashedFile gives TooLarge without being read.
CurrentHash current_file_hash(platform::FileSystem& fs, const std::filesystem::path& root, std::string_view path);

// The same from one open and one read, remembered in `cache` unless the file changed while it
// was read; TooLarge above `largest`. Unreadable here means no regular file is there; failures
// to open or read are errors.
platform::SysResult<CurrentHash> hash_and_remember(platform::FileSystem& fs, const platform::Clock& clock,
                                                   const std::filesystem::path& root, const std::string& path,
                                                   FileHashCache& cache, std::uint64_t largest = kLargestHashedFile);

}  // namespace drel::sync_service
