/*
 * Turns stats into sights and keeps folder sights in a map until new_step clears it.
 */
#include "drel-sync/learn/folder_looks.h"

#include <fcntl.h>

#include <cerrno>

namespace drel::sync {

FileSight FolderLooks::look_text(const std::string& path) {
  FileSight sight;
  // The clock is read before the stat, so a write between the two cannot seem older than the
  // sight.
  sight.at_ns = wall_now_ns();
  auto st = fs_->stat_at(AT_FDCWD, path, true);
  if (st) {
    sight.stamp = platform::stamp_of(*st);
  } else if (st.error().code != ENOENT && st.error().code != ENOTDIR) {
    sight.known = false;
  }
  return sight;
}

FileSight FolderLooks::look_folder_text(std::string_view path) {
  auto found = folders_this_step_.find(path);
  if (found == folders_this_step_.end()) {
    std::string text(path);
    FileSight sight = look_text(text);
    // Failed and missing sights are kept as well, so they are not retried within the step.
    found = folders_this_step_.emplace(std::move(text), sight).first;
  }
  return found->second;
}

}  // namespace drel::sync
