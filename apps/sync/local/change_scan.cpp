#include "sync/local/change_scan.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "drel-platform/free_memory.h"
#include "drel-platform/safe_fs.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-utils/codec.h"
#include "drel-utils/sha256.h"
#include "sync/local/folder_listing.h"
#include "sync/local/relative_path.h"
#include "sync/local/user_file.h"

namespace drel::sync_service {
namespace {

// The hash the sync state expects for a key: the entry's, or the empty one when missing or deleted.
sync::ContentHash expected_hash(const sync::FileMap& files, const std::string& key) {
  auto it = files.find(key);
  if (it == files.end() || it->second.deleted) return {};
  return it->second.hash;
}

// False only when the file is known to be gone. A path reached through a link, or one that
// cannot be examined, counts as present: what cannot be seen is not reported as deleted.
bool may_exist(platform::FileSystem& fs, const std::filesystem::path& root, const std::string& path) {
  std::vector<std::string> folders = split_relative_path(path);
  std::string name = folders.back();
  folders.pop_back();
  auto root_fd = platform::open_root_folder(fs, root);
  if (!root_fd) return root_fd.error().code != ENOENT;
  auto dir = platform::open_folder_below(fs, root_fd->get(), folders, false);
  if (!dir) return dir.error().code != ENOENT && dir.error().code != ENOTDIR;
  auto st = fs.stat_at(dir->get(), name, false);
  return st || (st.error().code != ENOENT && st.error().code != ENOTDIR);
}

}  // namespace

std::optional<std::vector<std::string>> find_local_changes(const ChangeScanJob& job) {
  sync::LocalNamespace ns{job.group, job.mobile ? sync::DeviceKind::Mobile : sync::DeviceKind::Desktop};
  std::vector<std::string> changed;
  FileHashCache cache(job.hash_cache, job.root);
  if (!job.hash_cache.empty()) cache.load(*job.fs);
  bool cancelled = false;
  // Each file is looked at as it is listed, so no stamp is kept. To tell afterwards which
  // synced files the folder no longer has, the listing keeps the paths looked at that the cache
  // did not load; the cache tells the rest.
  FolderListing listing =
      list_files_recursive(job.root, *job.fs, [&](const std::string& path, const platform::FileStamp& stamp) {
        if (cancelled || job.cancel->load()) {
          cancelled = true;
          return false;
        }
        if (!sync::is_syncable(path) || job.excluded.covers(path)) return false;
        bool loaded = false;
        CurrentHash current;
        if (auto known = cache.lookup(path, stamp, &loaded)) {
          current = {CurrentHash::Kind::Hashed, sync::ContentHash(*known)};
        } else if (auto hashed = hash_and_remember(*job.fs, *job.clock, job.root, path, cache)) {
          current = std::move(*hashed);
        }
        // A file too large to sync never matches what was synced.
        bool differs = current.kind == CurrentHash::Kind::TooLarge ||
                       current.hash != expected_hash(job.files, sync::local_to_remote_key(path, ns));
        if (differs) changed.push_back(path);
        return !loaded;
      });
  if (cancelled) return std::nullopt;
  std::vector<std::string>& seen = listing.files;
  std::ranges::sort(seen);
  for (const auto& [key, entry] : job.files) {
    if (job.cancel->load()) return std::nullopt;
    auto local = sync::remote_to_local_path(key, ns);
    if (!local || std::ranges::binary_search(seen, *local) || cache.seen_since_load(*local) ||
        !sync::is_syncable(*local) || job.excluded.covers(*local))
      continue;
    if (!is_safe_relative_path(*local) || expected_hash(job.files, sync::local_to_remote_key(*local, ns)).empty())
      continue;
    if (!may_exist(*job.fs, job.root, *local)) changed.push_back(*local);
  }
  if (!job.hash_cache.empty()) cache.save(*job.fs);
  return changed;
}

void scan_local_changes(const ChangeScanJob& job) {
  auto changed = find_local_changes(job);
  platform::return_free_memory();
  if (!changed || job.cancel->load()) return;
  auto result = std::make_shared<ChangeScanResult>();
  result->generation = job.generation;
  result->changed = std::move(*changed);
  (void)job.send(std::move(result));
}

}  // namespace drel::sync_service
