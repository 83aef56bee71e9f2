#include "drel-platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace drel::platform {

SysResult<utils::Bytes> read_rest(int fd) {
  utils::Bytes out;
  // A regular file is read straight into room sized once (a byte more, to meet its end without
  // growing): neither held twice while the buffer grows nor copied through a piece between.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) {
      out.resize(static_cast<std::size_t>(st.st_size - at) + 1);
      std::size_t filled = 0;
      for (;;) {
        // A file grown since is read on, as the pieces below would.
        if (filled == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(SysError{errno});
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
      }
      out.resize(filled);
      return out;
    }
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
  auto fd = files.open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOCTTY | open_flags);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<utils::Bytes>{};
    return std::unexpected(fd.error());
  }
  auto bytes = read_rest(fd->get());
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<utils::Bytes>{std::move(*bytes)};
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
    if (n == 0 || !take(utils::ByteView(chunk.data(), static_cast<std::size_t>(n)))) return {};
  }
}

}  // namespace drel::platform
