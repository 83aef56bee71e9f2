/*
 * Carries out the sync engine's operations on a real directory: listing, hashing, reading, sizing,
 * and applying writes and deletes. A scan round starts with scan_files, which lists the paths and
 * matches them against the hash cache, continues with scan_file for single paths, and ends with
 * scan_finished, which saves what was hashed. Content read on the way leaves its hash in
 * read_hashes_, while scanned_hash answers from the cache. Changes go to
 * apply_with_extensions_paused, which receives the store itself and so can reach both sets of
 * hashes.
 */
#include "sync/local/user_folder_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "drel-platform/free_memory.h"
#include "drel-platform/safe_fs.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-utils/codec.h"
#include "drel-utils/fill.h"
#include "drel-utils/sha256.h"
#include "sync/local/batch_apply.h"
#include "sync/local/folder_listing.h"
#include "sync/local/relative_path.h"
#include "sync/local/set_aside.h"
#include "sync/local/texts.h"
#include "sync/local/user_file.h"

namespace drel::sync_service {
namespace {

constexpr std::string_view kConflictMark = ".conflict-";

std::string unsafe_read(std::string_view path) { return utils::fill(local_text::kUnsafeReadPath, path); }

}  // namespace

// A later read of the same path replaces the earlier entry. A stored none means that the path was
// read and no file was found, which differs from having no entry.
void ReadHashes::record(const std::string& path, std::optional<std::string> hash) {
  std::lock_guard lock(mutex_);
  hashes_[path] = std::move(hash);
}

// hashes_ must be built from parts_, because the parameter has been moved from by then. This works
// since the class declares parts_ before hashes_, and members are initialised in declaration
// order.
UserFolderStore::UserFolderStore(UserFolderStoreParts parts)
    : parts_(std::move(parts)), hashes_(parts_.hash_cache, parts_.root) {}

sync::LocalStore::Result<sync::ScanResult> UserFolderStore::scan_files() {
  // Comes before the listing so that whatever it puts back below the extensions folder is there to
  // be listed in the same scan.
  restore_set_aside_files(parts_.root / kExtensionsFolder, file_system());
  if (!parts_.hash_cache.empty()) hashes_.load(file_system());
  // Each file is looked up as it is listed, so its stamp is not kept: unchanged files are
  // known from here on without being opened. A path the cache holds is not listed again: the
  // cache gives it back below, once its stamps are gone.
  FolderListing listing =
      list_files_recursive(parts_.root, file_system(), [&](const std::string& path, const platform::FileStamp& stamp) {
        // Returning false keeps a path out of listing.files. Unsyncable and excluded paths stop
        // here, before the cache lookup: with "state" excluded, "state/a" goes and "states/a"
        // stays.
        if (!sync::is_syncable(path) || parts_.excluded.covers(path)) return false;
        return !hashes_.look_up_listed(path, stamp);
      });
  sync::ScanResult result;
  result.blind = std::move(listing.blind);
  if (parts_.hash_cache.empty()) {
    std::ranges::sort(listing.files);
    result.paths = sync::ScannedPaths(std::move(listing.files));
  } else {
    // What the listing found is saved now and only the usable digests stay: the stamps of a
    // large folder are not held beside the hashes the round gathers from here on.
    hashes_.save(file_system());
    result.paths = hashes_.keep_only_usable_digests(std::move(listing.files));
  }
  return result;
}

sync::LocalStore::Result<std::optional<utils::Bytes>> UserFolderStore::read_file(std::string_view path) {
  if (!is_safe_relative_path(path)) return std::unexpected(unsafe_read(path));
  auto failed = [&](const platform::SysError& error) {
    return std::unexpected(utils::fill(local_text::kReadFailed, path, error.text()));
  };
  auto opened = open_user_file(file_system(), parts_.root, path);
  if (!opened) return failed(opened.error());
  std::optional<utils::Bytes> bytes;
  if (*opened) {
    auto read = read_whole((*opened)->fd.get(), (*opened)->size);
    if (!read) return failed(read.error());
    bytes = std::move(*read);
  }
  // The hash is taken from the very bytes returned, so it matches what the caller got even if the
  // file changes afterwards. An empty file records the hash of zero bytes; a failed read has
  // returned earlier and leaves the former record alone.
  read_hashes_.record(std::string(path), bytes ? std::optional(utils::sha256_hex(*bytes)) : std::nullopt);
  return bytes;
}

sync::LocalStore::Result<sync::ScannedFile> UserFolderStore::scan_file(std::string_view path, std::uint64_t largest) {
  using Kind = sync::ScannedFile::Kind;
  if (!is_safe_relative_path(path)) return std::unexpected(unsafe_read(path));
  const std::string name(path);
  // A usable digest answers without hashing the file again. Nothing goes into read_hashes_ here;
  // scanned_hash supplies the hash for such a path.
  if (auto known = hashes_.usable(name)) {
    // The limit is inclusive: with largest at 10, a known size of 10 still yields its hash and 11
    // is too large.
    if (known->size > largest) return sync::ScannedFile{Kind::TooLarge, {}};
    return sync::ScannedFile{Kind::Hashed, sync::ContentHash(known->digest)};
  }
  auto hashed = hash_and_remember(file_system(), *parts_.clock, parts_.root, name, hashes_, largest);
  if (!hashed) return std::unexpected("读取 " + name + " 失败: " + hashed.error().text());
  switch (hashed->kind) {
    case CurrentHash::Kind::TooLarge: return sync::ScannedFile{Kind::TooLarge, {}};
    // Leaves the same entry as read_file does when it finds no file. The too-large case above
    // records nothing.
    case CurrentHash::Kind::Unreadable: read_hashes_.record(name, std::nullopt); return sync::ScannedFile{};
    case CurrentHash::Kind::Hashed:
      read_hashes_.record(name, hashed->hash.text());
      return sync::ScannedFile{Kind::Hashed, std::move(hashed->hash)};
  }
  return sync::ScannedFile{};
}

void UserFolderStore::scan_finished() {
  if (parts_.hash_cache.empty()) return;
  // The files hashed since the listing join the file's entries and the kept digests; the next
  // scan loads the cache again.
  hashes_.save(file_system());
  hashes_.keep_only_usable_digests();
  platform::return_free_memory();
}

std::optional<std::string> UserFolderStore::scanned_hash(const std::string& path) const {
  auto known = hashes_.usable_digest(path);
  if (!known) return std::nullopt;
  return utils::hex_encode(*known);
}

sync::LocalStore::Result<void> UserFolderStore::apply_writes(const std::vector<sync::FileWrite>& writes) {
  return apply_with_extensions_paused(*this, writes, {}, {});
}

sync::LocalStore::Result<void> UserFolderStore::apply_deletes(const std::vector<std::string>& paths) {
  return apply_with_extensions_paused(*this, {}, {}, paths);
}

sync::LocalStore::Result<void> UserFolderStore::apply_batch(const std::vector<sync::FileWrite>& writes,
                                                            const std::vector<std::string>& executable,
                                                            const std::vector<std::string>& deletes,
                                                            const std::function<void()>& taken) {
  return apply_with_extensions_paused(*this, writes, executable, deletes, taken);
}

sync::LocalStore::Result<sync::FileSize> UserFolderStore::file_size(std::string_view path) {
  if (!is_safe_relative_path(path)) return std::unexpected(unsafe_read(path));
  // For "a/b.txt" the folder segments become {"a"} and the name "b.txt". The folder is opened
  // first, and the name is then looked up relative to that descriptor.
  std::vector<std::string> segments = split_relative_path(path);
  std::string name = segments.back();
  segments.pop_back();
  auto failed = [&](const platform::SysError& error) {
    return std::unexpected(utils::fill(local_text::kSizeFailed, path, error.text()));
  };
  auto root = platform::open_root_folder(file_system(), parts_.root);
  if (!root) return root.error().code == ENOENT ? Result<sync::FileSize>(sync::FileSize{}) : failed(root.error());
  auto dir = platform::open_folder_below(file_system(), root->get(), segments, false);
  if (!dir) {
    // Missing, below a file, or reached only through a link: nothing there for the engine.
    if (is_absent_error(dir.error().code) || dir.error().code == ELOOP) return sync::FileSize{};
    return failed(dir.error());
  }
  auto st = file_system().stat_at(dir->get(), name, false);
  if (!st) return is_absent_error(st.error().code) ? Result<sync::FileSize>(sync::FileSize{}) : failed(st.error());
  // A link is never followed: it reads as absent.
  if (S_ISLNK(st->st_mode)) return sync::FileSize{};
  // A folder or special file keeps its st_size here, so it can differ from the empty FileSize that
  // stands for an absent path. Callers must test is_file.
  if (!S_ISREG(st->st_mode)) return sync::FileSize{false, static_cast<std::uint64_t>(st->st_size)};
  return sync::FileSize{true, static_cast<std::uint64_t>(st->st_size)};
}

sync::LocalStore::Result<bool> UserFolderStore::is_executable(std::string_view) { return false; }

sync::LocalStore::Result<void> UserFolderStore::mark_executable(const std::vector<std::string>&) { return {}; }

sync::ExcludedPaths UserFolderStore::excluded_paths() const { return parts_.excluded; }

std::vector<std::string> UserFolderStore::list_conflict_copies() const {
  struct Copy {
    std::string path;
    struct timespec modified {};
  };
  std::vector<Copy> copies;
  // Only the copies are listed: the rest of a large folder's paths are never held.
  auto is_copy = [](const std::string& path) {
    // Only the part after the last slash counts: "old.conflict-pc/plain.yaml" is judged by
    // "plain.yaml" and left out. A path without a slash is its own name.
    std::string_view name =
        std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return name.find(kConflictMark) != std::string_view::npos;
  };
  for (std::string& path : list_files_where(parts_.root, file_system(), is_copy).files) {
    Copy copy{std::move(path)};
    struct stat st {};
    // If the copy vanished since the listing, stat fails and modified stays zero; the path is
    // still returned, sorted behind copies with a later time.
    if (::stat(join_relative_path(parts_.root, copy.path).c_str(), &st) == 0) copy.modified = st.st_mtim;
    copies.push_back(std::move(copy));
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.path < b.path;
  });
  std::vector<std::string> paths;
  for (Copy& copy : copies) paths.push_back(std::move(copy.path));
  return paths;
}

}  // namespace drel::sync_service
