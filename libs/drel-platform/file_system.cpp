/*
 * Turns system calls into SysResult values, with errno captured right after a failing call. Opens
 * and writes are repeated when a signal interrupts them; the other calls report EINTR like any
 * other error. write_all and write_all_at build complete writes from the single-call methods, and
 * since those are virtual, a derived FileSystem can shorten or fail each step of the loop.
 */
#include "drel-platform/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "drel-platform/system_error.h"

namespace drel::platform {

std::string SysError::text() const { return system_error_text(code); }

SysResult<UniqueFd> FileSystem::open_at(int dir_fd, const std::string& name, int flags, unsigned mode) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec. The mode counts
    // only when the flags can create a file, and the umask is taken from it.
    int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(SysError{errno});
  }
}

// The count may be less than bytes.size(), and the caller must go on from there; write_all does
// so.
SysResult<std::size_t> FileSystem::write_some(int fd, utils::ByteView bytes) {
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(SysError{errno});
  }
}

SysResult<std::size_t> FileSystem::write_some_at(int fd, utils::ByteView bytes, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(SysError{errno});
  }
}

SysResult<void> FileSystem::sync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(SysError{errno});
  return {};
}

// Unlike the mode given to open_at, these bits are not reduced by the umask.
SysResult<void> FileSystem::chmod_fd(int fd, unsigned mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return std::unexpected(SysError{errno});
  return {};
}

// An existing file at `to` is replaced in one step, so other processes find either the old or the
// new one under that name. Both names must lie on the same file system, or the call fails with
// EXDEV.
SysResult<void> FileSystem::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return std::unexpected(SysError{errno});
  return {};
}

SysResult<void> FileSystem::link_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return std::unexpected(SysError{errno});
  return {};
}

SysResult<void> FileSystem::unlink_at(int dir_fd, const std::string& name, int flags) {
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0) return std::unexpected(SysError{errno});
  return {};
}

SysResult<void> FileSystem::mkdir_at(int dir_fd, const std::string& name, unsigned mode) {
  if (::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(SysError{errno});
  return {};
}

// For a link whose target is gone, `follow` true fails with ENOENT, while false succeeds and
// describes the link.
SysResult<struct stat> FileSystem::stat_at(int dir_fd, const std::string& name, bool follow) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(SysError{errno});
  return st;
}

SysResult<struct stat> FileSystem::stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError{errno});
  return st;
}

// Built on the first call, which C++ makes safe between threads, and kept until the process exits.
// FileSystem has no data members, so its users share no state through it.
FileSystem& system_file_system() {
  static FileSystem instance;
  return instance;
}

// Five bytes accepted as 2, 2 and 1 take three calls. On failure the bytes already accepted stay
// written and their number is not reported. Empty input succeeds without a call.
SysResult<void> write_all(int fd, utils::ByteView bytes, FileSystem& fs) {
  while (!bytes.empty()) {
    auto written = fs.write_some(fd, bytes);
    if (!written) return std::unexpected(written.error());
    if (*written == 0) return std::unexpected(SysError{EIO});
    bytes = bytes.subspan(*written);
  }
  return {};
}

SysResult<void> write_all_at(int fd, utils::ByteView bytes, std::uint64_t offset, FileSystem& fs) {
  while (!bytes.empty()) {
    auto written = fs.write_some_at(fd, bytes, offset);
    if (!written) return std::unexpected(written.error());
    if (*written == 0) return std::unexpected(SysError{EIO});
    bytes = bytes.subspan(*written);
    // The offset must advance with the view: after one byte of "abcd" is taken at 4, "bcd"
    // continues at 5. Otherwise each part would overwrite the one before.
    offset += *written;
  }
  return {};
}

}  // namespace drel::platform
