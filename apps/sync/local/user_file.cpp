/*
 * Opens a file below the user folder and reads or hashes it through the descriptor, so size, stamp
 * and content come from the same opened file. Opening has three outcomes: a file, nothing there,
 * or an error. One hashing function folds errors into Unreadable, the other passes them on and
 * fills the cache. The read helpers start at the descriptor's current position and do not close
 * it.
 */
#include "sync/local/user_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "drel-platform/safe_fs.h"
#include "drel-utils/codec.h"
#include "drel-utils/sha256.h"
#include "sync/local/relative_path.h"

namespace drel::sync_service {

platform::SysResult<std::optional<OpenedUserFile>> open_user_file(platform::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view path) {
  using Result = std::optional<OpenedUserFile>;
  // The path must give at least one segment, as the last one is taken off as the file name:
  // "a/b/c.txt" leaves the folders a and b, "c.txt" leaves none.
  std::vector<std::string> segments = split_relative_path(path);
  std::string name = segments.back();
  segments.pop_back();
  auto root_fd = platform::open_root_folder(fs, root);
  if (!root_fd) {
    // Only a missing root means nothing is there; a root that is not a folder is an error, unlike
    // a component below it.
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
    // O_NOFOLLOW fails with ELOOP when the last name is a link, so a link reads as nothing there.
    if (is_absent_error(fd.error().code) || fd.error().code == ELOOP) return Result{};
    return std::unexpected(fd.error());
  }
  auto st = fs.stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  // Opening a folder or pipe for reading can succeed, so the type is checked on the descriptor,
  // where a later change of the name has no effect.
  if (!S_ISREG(st->st_mode)) return Result{};
  // The mask drops the file-type bits: 0100644 becomes 0644.
  return Result{OpenedUserFile{std::move(*fd), static_cast<std::uint64_t>(st->st_size), st->st_mode & 07777u,
                               platform::stamp_of(*st)}};
}

// The hint only reserves memory. Reading goes on to the actual end, so a file that grew or shrank
// since its size was taken still gives what is there.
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

namespace {

// Returns the hasher unfinished, so each caller picks the raw digest or the hex text. An
// interrupted read is simply repeated.
platform::SysResult<utils::Sha256> hash_rest(int fd) {
  utils::Sha256 hasher;
  // One buffer per thread: a scan hashes thousands of small files, each would pay for a fresh one.
  thread_local std::vector<std::uint8_t> chunk(1 << 18);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::SysError{errno});
    }
    if (n == 0) return hasher;
    hasher.update(utils::ByteView(chunk.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

platform::SysResult<std::string> hash_stream(int fd) {
  auto hasher = hash_rest(fd);
  if (!hasher) return std::unexpected(hasher.error());
  return hasher->finish_hex();
}

CurrentHash current_file_hash(platform::FileSystem& fs, const std::filesystem::path& root, std::string_view path) {
  auto opened = open_user_file(fs, root, path);
  if (!opened || !*opened) return {};
  // A file of exactly 67,108,864 bytes is still hashed; one byte more is not.
  if ((*opened)->size > kLargestHashedFile) return {CurrentHash::Kind::TooLarge, {}};
  auto hasher = hash_rest((*opened)->fd.get());
  if (!hasher) return {};
  return {CurrentHash::Kind::Hashed, sync::ContentHash(hasher->finish())};
}

platform::SysResult<CurrentHash> hash_and_remember(platform::FileSystem& fs, const platform::Clock& clock,
                                                   const std::filesystem::path& root, const std::string& path,
                                                   FileHashCache& cache, std::uint64_t largest) {
  // Taken before the open: a write during the read then gets times the entry does not trust.
  const std::int64_t started = platform::nanoseconds_since_epoch(clock.now_wall());
  auto opened = open_user_file(fs, root, path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return CurrentHash{};
  // Returns before the cache is touched, so a file that is too large is not remembered and gets
  // opened again next time.
  if ((*opened)->size > largest) return CurrentHash{CurrentHash::Kind::TooLarge, {}};
  auto hasher = hash_rest((*opened)->fd.get());
  if (!hasher) return std::unexpected(hasher.error());
  const ContentDigest digest = hasher->finish();
  auto after = fs.stat_fd((*opened)->fd.get());
  if (!after) return std::unexpected(after.error());
  // A file still being written is hashed again next time.
  if (platform::stamp_of(*after) == (*opened)->stamp) cache.remember(path, {(*opened)->stamp, started, digest});
  // The file may have grown during the read: with a limit of 16, 10 bytes at the open and 17 now
  // give TooLarge, although a digest was computed.
  if (static_cast<std::uint64_t>(after->st_size) > largest) return CurrentHash{CurrentHash::Kind::TooLarge, {}};
  return CurrentHash{CurrentHash::Kind::Hashed, sync::ContentHash(digest)};
}

}  // namespace drel::sync_service
