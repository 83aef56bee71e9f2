#pragma once
// Durable replacement of a file: write a temporary, flush it to disk, rename it over the
// target, flush the folder. After a crash the target holds either its old or its new bytes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "drel-platform/file_system.h"

namespace drel::platform {

enum class CreateMode {
  Exclusive,  // a fresh, randomly named temporary: O_CREAT|O_EXCL|O_NOFOLLOW
  Truncate,   // a fixed temporary name: O_CREAT|O_TRUNC|O_NOFOLLOW, a leftover is reused
};

// Creates `name` inside the open folder `dir_fd` (never through a link), writes all bytes,
// gives it `perm_bits` when set, flushes it to disk and closes it. On failure the file may
// exist; the caller removes it.
SysResult<void> write_synced_at(FileSystem& fs, int dir_fd, const std::string& name, utils::ByteView bytes,
                                CreateMode mode, std::optional<unsigned> perm_bits = std::nullopt);

// write_synced for contents made piece by piece, so that a large file is never held whole:
// `fill` hands each piece to the sink it is given and returns the sink's first failure.
using PieceSink = std::function<SysResult<void>(utils::ByteView)>;
SysResult<void> write_synced_pieces(FileSystem& fs, const std::filesystem::path& path, CreateMode mode,
                                    const std::function<SysResult<void>(const PieceSink&)>& fill);

// Renames within or between open folders, then flushes the target folder. A failed flush after a
// successful rename is ignored: the rename has happened.
SysResult<void> rename_durably_at(FileSystem& fs, int from_dir, const std::string& from, int to_dir,
                                  const std::string& to);

// Path forms of the two steps above.
SysResult<void> write_synced(FileSystem& fs, const std::filesystem::path& path, utils::ByteView bytes, CreateMode mode,
                             std::optional<unsigned> perm_bits = std::nullopt);
SysResult<void> rename_durably(FileSystem& fs, const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries to disk; failures are ignored.
void sync_folder(FileSystem& fs, int dir_fd);

}  // namespace drel::platform
