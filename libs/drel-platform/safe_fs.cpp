#include "drel-platform/safe_fs.h"

#include <fcntl.h>

#include <cerrno>

namespace drel::platform {

SysResult<UniqueFd> open_root_folder(FileSystem& fs, const std::filesystem::path& root) {
  return fs.open_at(AT_FDCWD, root.string(), O_RDONLY | O_DIRECTORY);
}

SysResult<UniqueFd> open_child_folder(FileSystem& fs, int dir_fd, const std::string& name) {
  auto fd = fs.open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd || fd.error().code != ENOTDIR) return fd;
  // O_DIRECTORY reports a link as "not a directory"; tell links apart so callers can name them.
  auto st = fs.stat_at(dir_fd, name, false);
  if (st && S_ISLNK(st->st_mode)) return std::unexpected(SysError{ELOOP});
  return fd;
}

SysResult<UniqueFd> open_folder_below(FileSystem& fs, int root_fd, std::span<const std::string> segments, bool create) {
  auto current = fs.open_at(root_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!current) return current;
  for (const std::string& segment : segments) {
    auto next = open_child_folder(fs, current->get(), segment);
    if (!next && next.error().code == ENOENT && create) {
      auto made = fs.mkdir_at(current->get(), segment);
      if (!made && made.error().code != EEXIST) return std::unexpected(made.error());
      // The new folder's entry lives in its parent: flush that too, or a crash could lose the
      // folder along with the files later written durably into it. A failed flush is ignored.
      if (made) (void)fs.sync(current->get());
      next = open_child_folder(fs, current->get(), segment);
    }
    if (!next) return next;
    current = std::move(next);
  }
  return current;
}

}  // namespace drel::platform
