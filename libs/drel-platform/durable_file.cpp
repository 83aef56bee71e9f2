/*
 * Flushes a file's new bytes to disk before a rename gives them their final name, then flushes the
 * target folder. Writing and renaming are separate calls that the caller makes in that order, so
 * the rename only publishes bytes whose sync has succeeded. Disk calls go through the FileSystem
 * passed in. Errors up to and including the rename are returned; those of the folder flush are
 * dropped.
 */
#include "drel-platform/durable_file.h"

#include <fcntl.h>

#include <cerrno>

namespace drel::platform {
namespace {

// O_NOFOLLOW concerns the last path component only: a link there fails the open, while links in
// the folders above it are still followed.
int create_flags(CreateMode mode) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW;
  return flags | (mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC);
}

// A bare name such as "t" has an empty parent, which cannot be opened, so it becomes "."; "a/t"
// gives "a".
std::string parent_of(const std::filesystem::path& path) {
  std::string parent = path.parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

SysResult<void> write_synced_at(FileSystem& fs, int dir_fd, const std::string& name, utils::ByteView bytes,
                                CreateMode mode, std::optional<unsigned> perm_bits) {
  // Created with the wanted bits already, so the contents are never readable more widely.
  auto fd = fs.open_at(dir_fd, name, create_flags(mode), perm_bits.value_or(0666));
  if (!fd) return std::unexpected(fd.error());
  if (auto done = write_all(fd->get(), bytes, fs); !done) return done;
  // The umask may have cleared bits at creation (0777 under 022 gives 0755), and a truncated
  // leftover keeps its old mode. Setting them before the sync lets that flush cover the mode too.
  if (perm_bits) {
    if (auto done = fs.chmod_fd(fd->get(), *perm_bits); !done) return done;
  }
  if (auto done = fs.sync(fd->get()); !done) return done;
  return {};
}

SysResult<void> rename_durably_at(FileSystem& fs, int from_dir, const std::string& from, int to_dir,
                                  const std::string& to) {
  if (auto done = fs.rename_at(from_dir, from, to_dir, to); !done) return done;
  sync_folder(fs, to_dir);
  return {};
}

SysResult<void> write_synced(FileSystem& fs, const std::filesystem::path& path, utils::ByteView bytes, CreateMode mode,
                             std::optional<unsigned> perm_bits) {
  return write_synced_at(fs, AT_FDCWD, path.string(), bytes, mode, perm_bits);
}

SysResult<void> write_synced_pieces(FileSystem& fs, const std::filesystem::path& path, CreateMode mode,
                                    const std::function<SysResult<void>(const PieceSink&)>& fill) {
  auto fd = fs.open_at(AT_FDCWD, path.string(), create_flags(mode), 0666);
  if (!fd) return std::unexpected(fd.error());
  const int raw = fd->get();
  // A failed write is known here only through what fill returns: a fill that drops the sink's
  // error would have a partial file flushed and reported as written. The sink refers to locals of
  // this call, so fill must not keep it.
  if (auto done = fill([&](utils::ByteView piece) { return write_all(raw, piece, fs); }); !done) return done;
  return fs.sync(raw);
}

SysResult<void> rename_durably(FileSystem& fs, const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto done = fs.rename_at(AT_FDCWD, from.string(), AT_FDCWD, to.string()); !done) return done;
  if (auto dir = fs.open_at(AT_FDCWD, parent_of(to), O_RDONLY | O_DIRECTORY)) sync_folder(fs, dir->get());
  return {};
}

void sync_folder(FileSystem& fs, int dir_fd) {
  // AT_FDCWD is a marker for the *at calls and not an open descriptor, so fsync would reject it;
  // the current folder is opened instead.
  if (dir_fd == AT_FDCWD) {
    if (auto dir = fs.open_at(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY)) (void)fs.sync(dir->get());
    return;
  }
  (void)fs.sync(dir_fd);
}

}  // namespace drel::platform
