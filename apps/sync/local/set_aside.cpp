/*
 * Walks a folder tree and settles the set-aside copies a batch left behind. Each folder is listed
 * completely first, its subfolders are cleaned on the way, and its copies are grouped by the file
 * they stand for. Then the ".old" groups are handled, which may rename one copy back into place,
 * and after them the ".del" groups. That order matters, because a ".del" copy is the evidence that
 * a missing file was meant to be gone.
 */
#include "sync/local/set_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "drel-platform/atomic_file.h"
#include "drel-platform/durable_file.h"
#include "drel-platform/safe_fs.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/local/texts.h"

namespace drel::sync_service {
namespace {

struct Entry {
  std::string name;
  bool is_folder = false;
};

// The entries of an open folder, without "." and "..". An unreadable folder gives what was read.
std::vector<Entry> read_entries(platform::FileSystem& fs, int dir_fd) {
  std::vector<Entry> entries;
  // Opening "." again gives a descriptor with its own read position, so listing does not disturb
  // `dir_fd` and can be repeated on it.
  auto again = fs.open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!again) return entries;
  DIR* dir = ::fdopendir(again->get());
  if (dir == nullptr) return entries;
  // From here the DIR stream owns the descriptor and closedir closes it; without the release it
  // would be closed twice.
  again->release();
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    // Some file systems do not report a type in the listing, so the entry itself has to be asked.
    if (entry->d_type == DT_UNKNOWN) {
      auto st = fs.stat_at(::dirfd(dir), name, false);
      is_folder = st && S_ISDIR(st->st_mode);
    }
    entries.push_back({std::move(name), is_folder});
  }
  ::closedir(dir);
  return entries;
}

struct OldCopy {
  std::string name;
  struct timespec modified {};
};

// Sorts the newest copy first; nanoseconds decide between copies of the same second.
bool newer(const OldCopy& a, const OldCopy& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

void clean_folder(platform::FileSystem& fs, int dir_fd, const std::filesystem::path& shown) {
  std::map<std::string, std::vector<std::string>> deleted;
  std::map<std::string, std::vector<OldCopy>> old;
  for (const Entry& entry : read_entries(fs, dir_fd)) {
    if (entry.is_folder) {
      if (auto child = platform::open_child_folder(fs, dir_fd, entry.name))
        clean_folder(fs, child->get(), shown / entry.name);
      continue;
    }
    if (auto target = platform::match_temp_sibling_name(entry.name, platform::kSetAsideDelSuffix)) {
      deleted[*target].push_back(entry.name);
    } else if (auto target = platform::match_temp_sibling_name(entry.name, platform::kSetAsideOldSuffix)) {
      OldCopy copy{entry.name};
      // If the time cannot be read it stays zero, which sorts the copy behind those with a later
      // time.
      if (auto st = fs.stat_at(dir_fd, entry.name, false)) copy.modified = st->st_mtim;
      old[*target].push_back(std::move(copy));
    }
  }
  for (auto& [target, copies] : old) {
    std::sort(copies.begin(), copies.end(), newer);
    bool target_exists = fs.stat_at(dir_fd, target, false).has_value();
    std::size_t first_removed = 0;
    // The file is missing and no ".del" copy explains it, so its replacement never arrived and the
    // newest copy goes back. With a ".del" copy present the absence is intended and the ".old"
    // copies are just removed.
    if (!target_exists && !deleted.contains(target)) {
      // Index 0 is kept out of the removal below even when the rename fails, so the only good copy
      // remains for the next cleaning.
      first_removed = 1;
      auto moved = platform::rename_durably_at(fs, dir_fd, copies.front().name, dir_fd, target);
      std::string target_shown = utils::display_path(shown / target);
      if (moved) {
        utils::log_sync(utils::fill(local_text::kLogSetAsideRestored, target_shown));
      } else {
        utils::log_sync(utils::fill(local_text::kLogSetAsideRestoreFailed, target_shown, moved.error().text()));
      }
    }
    for (std::size_t i = first_removed; i < copies.size(); ++i) (void)fs.unlink_at(dir_fd, copies[i].name, 0);
  }
  for (const auto& [target, copies] : deleted) {
    // While an ".old" copy could not be removed, the ".del" copies must stay: without them the
    // next cleaning would take the deleted file for a lost one and restore it.
    if (!list_set_aside_copies(dir_fd, target).empty()) continue;
    for (const std::string& copy : copies) (void)fs.unlink_at(dir_fd, copy, 0);
  }
}

}  // namespace

std::vector<std::string> list_set_aside_copies(int dir_fd, const std::string& name) {
  std::vector<std::string> copies;
  for (const Entry& entry : read_entries(platform::system_file_system(), dir_fd)) {
    if (entry.is_folder) continue;
    if (platform::match_temp_sibling_name(entry.name, platform::kSetAsideOldSuffix) == name)
      copies.push_back(entry.name);
  }
  return copies;
}

void restore_set_aside_files(const std::filesystem::path& folder, platform::FileSystem& fs) {
  // The folder's own components are resolved as given; only what lies below it is never followed.
  auto dir = fs.open_at(AT_FDCWD, folder.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  // A folder that cannot be opened is left alone without a log line.
  if (!dir) return;
  clean_folder(fs, dir->get(), folder);
}

}  // namespace drel::sync_service
