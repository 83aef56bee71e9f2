#include "sync/local/user_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "drel-platform/safe_fs.h"
#include "drel-utils/sha256.h"
#include "sync/local/relative_path.h"

namespace drel::sync_service {

platform::SysResult<std::optional<OpenedUserFile>> open_user_file(platform::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view path) {
  using Result = std::optional<OpenedUserFile>;
  std::vector<std::string> segments = split_relative_path(path);
  std::string name = segments.back();
  segments.pop_back();
  auto root_fd = platform::open_root_folder(fs, root);
  if (!root_fd) {
    if (root_fd.error().code == ENOENT) return Result{};
    return std::unexpected(root_fd.error());
  }
  auto dir = platform::open_folder_below(fs, root_fd->get(), segments, false);
  if (!dir) {
    if (is_absent_error(dir.error().code) || dir.error().code == ELOOP) return Result{};
    return std::unexpected(dir.error());
  }
  // O_NONBLOCK: a pipe planted in the folder must not hang the reader.
  auto fd = fs.open_at(dir->get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (is_absent_error(fd.error().code) || fd.error().code == ELOOP) return Result{};
    return std::unexpected(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(platform::SysError{errno});
  if (!S_ISREG(st.st_mode)) return Result{};
  return Result{OpenedUserFile{std::move(*fd), static_cast<std::uint64_t>(st.st_size), st.st_mode & 07777u}};
}

platform::SysResult<utils::Bytes> read_whole(int fd, std::uint64_t size_hint) {
  utils::Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(size_hint));
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::SysError{errno});
    }
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
}

platform::SysResult<std::string> hash_stream(int fd) {
  utils::Sha256 hasher;
  std::vector<std::uint8_t> chunk(1 << 18);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::SysError{errno});
    }
    if (n == 0) return hasher.finish_hex();
    hasher.update(utils::ByteView(chunk.data(), static_cast<std::size_t>(n)));
  }
}

CurrentHash current_file_hash(platform::FileSystem& fs, const std::filesystem::path& root, std::string_view path) {
  auto opened = open_user_file(fs, root, path);
  if (!opened || !*opened) return {};
  if ((*opened)->size > kLargestHashedFile) return {CurrentHash::Kind::TooLarge, {}};
  auto hash = hash_stream((*opened)->fd.get());
  if (!hash) return {};
  return {CurrentHash::Kind::Hashed, std::move(*hash)};
}

}  // namespace drel::sync_service
