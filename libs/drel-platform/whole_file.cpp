#include "drel-platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace drel::platform {

SysResult<utils::Bytes> read_rest(int fd) {
  utils::Bytes out;
  // Sized once for a regular file, so a large file is never held twice while the buffer grows.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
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
