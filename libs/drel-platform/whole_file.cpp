/*
 * Reads files with plain read calls, into a byte vector, straight into a string, or piece by
 * piece, pushed to a callback or pulled by the caller. The functions that take a path report a
 * missing file as an ordinary empty or false result, and other failures as errors. Whole byte
 * reads and pushed pieces share read_fd_pieces, while the string reader and FilePieces run loops
 * of their own. All the loops retry a read that a signal interrupted.
 */
#include "drel-platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace drel::platform {

SysResult<utils::Bytes> read_rest(int fd) {
  utils::Bytes out;
  // Sized once for a regular file, so a large file is never held twice while the buffer grows.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Only the part after the current offset counts: a 40003-byte file standing at 39999 reserves
    // 4 bytes. This is just a hint, and the reading below still goes on to the real end.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) out.reserve(static_cast<std::size_t>(st.st_size - at));
  }
  auto read = read_fd_pieces(fd, [&](utils::ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

SysResult<std::optional<utils::Bytes>> read_whole_file(const std::filesystem::path& path, int open_flags,
                                                       FileSystem& files) {
  // O_NOCTTY keeps a terminal opened by path from becoming the process's controlling terminal.
  auto fd = files.open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOCTTY | open_flags);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<utils::Bytes>{};
    return std::unexpected(fd.error());
  }
  auto bytes = read_rest(fd->get());
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<utils::Bytes>{std::move(*bytes)};
}

SysResult<bool> read_whole_text(const std::filesystem::path& path, std::string& text, int open_flags,
                                FileSystem& files) {
  text.clear();
  auto fd = files.open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOCTTY | open_flags);
  if (!fd) {
    if (fd.error().code == ENOENT) return false;
    return std::unexpected(fd.error());
  }
  // Sized once for a regular file; a file that grows meanwhile is read on to its end.
  std::size_t room = 16384;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The extra byte leaves room for the read that returns 0. A 100-byte file gets room for 101:
    // one read gives 100, the next gives 0, and the text need not grow again.
    room = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::optional<SysError> failed;
  for (bool more = true; more && !failed;) {
    const std::size_t held = text.size();
    // Keeps the first `held` bytes and leaves the new room unfilled, sparing a pass of zeros. The
    // returned count becomes the length, so unused room is cut off.
    text.resize_and_overwrite(held + room, [&](char* buffer, std::size_t size) {
      std::size_t done = held;
      while (done < size) {
        const ssize_t n = ::read(fd->get(), buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = SysError{errno};
        if (n <= 0) {
          more = false;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      return done;
    });
    // A file that outgrew its stated size is read on in steps of at least 16384 bytes, not of a
    // few.
    room = std::max<std::size_t>(room, 16384);
  }
  if (failed) return std::unexpected(*failed);
  return true;
}

SysResult<bool> read_file_pieces(const std::filesystem::path& path, int open_flags, FileSystem& files,
                                 const std::function<bool(utils::ByteView)>& take) {
  auto fd = files.open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOCTTY | open_flags);
  if (!fd) {
    if (fd.error().code == ENOENT) return false;
    return std::unexpected(fd.error());
  }
  if (auto read = read_fd_pieces(fd->get(), take); !read) return std::unexpected(read.error());
  return true;
}

SysResult<void> read_fd_pieces(int fd, const std::function<bool(utils::ByteView)>& take) {
  std::array<std::uint8_t, 16384> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError{errno});
    }
    // The end is tested first, so `take` is never given an empty piece. Its view is good only
    // during the call, as the next read reuses the chunk. Stopping early counts as success.
    if (n == 0 || !take(utils::ByteView(chunk.data(), static_cast<std::size_t>(n)))) return {};
  }
}

SysResult<std::optional<FilePieces>> FilePieces::open(const std::filesystem::path& path, int open_flags,
                                                      FileSystem& files) {
  auto fd = files.open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOCTTY | open_flags);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<FilePieces>{};
    return std::unexpected(fd.error());
  }
  // A folder opens without error; its EISDIR appears at the first read.
  return std::optional<FilePieces>{FilePieces(std::move(*fd))};
}

std::string_view FilePieces::next() {
  // A failure is kept, so later calls return empty without reading again. Empty alone does not
  // tell the end from a failure; finish does.
  while (!failed_) {
    const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n >= 0) return {buffer_.data(), static_cast<std::size_t>(n)};
    if (errno != EINTR) failed_ = SysError{errno};
  }
  return {};
}

SysResult<void> FilePieces::finish() {
  while (!next().empty()) {
  }
  if (failed_) return std::unexpected(*failed_);
  return {};
}

}  // namespace drel::platform
