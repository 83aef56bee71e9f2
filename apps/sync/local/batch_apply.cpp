#include "sync/local/batch_apply.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "drel-platform/atomic_file.h"
#include "drel-platform/durable_file.h"
#include "drel-platform/safe_fs.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/sha256.h"
#include "sync/local/edit_sessions.h"
#include "sync/local/relative_path.h"
#include "sync/local/reload_notices.h"
#include "sync/local/set_aside.h"
#include "sync/local/temps_ahead.h"
#include "sync/local/texts.h"
#include "sync/local/user_file.h"
#include "sync/local/user_folder_store.h"

namespace drel::sync_service {
namespace {

using platform::SysError;
using platform::SysResult;

bool in_extensions(std::string_view path) {
  return path.starts_with(kExtensionsFolder) && path.size() > kExtensionsFolder.size() &&
         path[kExtensionsFolder.size()] == '/';
}

// The extension whose folder holds `path`: "extensions/{id}/..." with a non-empty id.
std::optional<std::string> extension_id(std::string_view path) {
  if (!in_extensions(path)) return std::nullopt;
  std::string_view rest = path.substr(kExtensionsFolder.size() + 1);
  std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

utils::json::Value ids_params(const std::set<std::string>& ids) {
  utils::json::Value list = utils::json::Value::array();
  for (const std::string& id : ids) list.push_back(id);
  return utils::json::Value{{"ids", std::move(list)}};
}

// A relative path split into the folders above it and its own name.
struct Located {
  std::vector<std::string> folders;
  std::string name;
};

Located locate(std::string_view path) {
  Located located{split_relative_path(path), {}};
  located.name = std::move(located.folders.back());
  located.folders.pop_back();
  return located;
}

SysResult<platform::UniqueFd> open_root(platform::FileSystem& fs, const std::filesystem::path& root) {
  auto fd = platform::open_root_folder(fs, root);
  if (fd || fd.error().code != ENOENT) return fd;
  std::error_code error;
  std::filesystem::create_directories(root, error);
  return platform::open_root_folder(fs, root);
}

// True when an existing folder above `path` is a link: such a path would lead outside the user
// folder. Missing folders are fine (they will be created as real ones).
bool passes_through_link(platform::FileSystem& fs, int root_fd, std::string_view path) {
  Located located = locate(path);
  auto current = fs.open_at(root_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!current) return false;
  for (const std::string& folder : located.folders) {
    auto next = platform::open_child_folder(fs, current->get(), folder);
    if (!next) return next.error().code == ELOOP;
    current = std::move(next);
  }
  return false;
}

// Only files and links are moved aside under "extensions": a folder standing at a file's
// path is left in place, so the write or delete fails there as anywhere else instead of the
// folder (and every file in it) being renamed away for good. A missing entry takes the usual
// set-aside path, which copes with its absence.
bool may_set_aside(platform::FileSystem& fs, int dir_fd, const std::string& name) {
  auto st = fs.stat_at(dir_fd, name, false);
  return !st || S_ISREG(st->st_mode) || S_ISLNK(st->st_mode);
}

bool exists_as_regular_file(platform::FileSystem& fs, int root_fd, std::string_view path) {
  Located located = locate(path);
  auto dir = platform::open_folder_below(fs, root_fd, located.folders, false);
  if (!dir) return false;
  auto st = fs.stat_at(dir->get(), located.name, false);
  return st && S_ISREG(st->st_mode);
}

class FileBatch {
 public:
  FileBatch(UserFolderStore& store, SysResult<platform::UniqueFd> root)
      : store_(store), fs_(store.file_system()), root_(std::move(root)) {}

  // Replaces one file; the error is the system's text.
  SysResult<void> write(std::string_view path, utils::ByteView bytes) {
    if (!root_) return std::unexpected(root_.error());
    Located located = locate(path);
    auto dir = platform::open_folder_below(fs_, root_->get(), located.folders, true);
    if (!dir) return std::unexpected(dir.error());
    std::filesystem::path file = join_relative_path(store_.root(), path);
    std::string temp = platform::temp_path_beside(file, platform::kUserTempSuffix).filename().string();
    // A replaced file keeps its permission bits; a new one gets the default mode.
    std::optional<unsigned> perm_bits;
    if (auto st = fs_.stat_at(dir->get(), located.name, false); st && S_ISREG(st->st_mode)) {
      perm_bits = st->st_mode & 07777u;
    }
    if (auto written =
            platform::write_synced_at(fs_, dir->get(), temp, bytes, platform::CreateMode::Exclusive, perm_bits);
        !written) {
      (void)fs_.unlink_at(dir->get(), temp, 0);
      return written;
    }
    std::optional<std::string> old;
    if (in_extensions(path) && platform::temp_name_fits(file, platform::kSetAsideOldSuffix) &&
        may_set_aside(fs_, dir->get(), located.name)) {
      std::string aside = platform::temp_path_beside(file, platform::kSetAsideOldSuffix).filename().string();
      if (fs_.rename_at(dir->get(), located.name, dir->get(), aside)) old = aside;
    }
    if (auto renamed = platform::rename_durably_at(fs_, dir->get(), temp, dir->get(), located.name); !renamed) {
      if (old) (void)fs_.rename_at(dir->get(), *old, dir->get(), located.name);
      (void)fs_.unlink_at(dir->get(), temp, 0);
      return renamed;
    }
    return {};
  }

  // Puts a temporary made ahead in place of its file; its folder is flushed by flush_folders.
  SysResult<void> commit(std::string_view path, TempAhead& made) {
    Located located = locate(path);
    const int dir = made.dir.get();
    std::filesystem::path file = join_relative_path(store_.root(), path);
    std::optional<std::string> old;
    if (in_extensions(path) && platform::temp_name_fits(file, platform::kSetAsideOldSuffix) &&
        may_set_aside(fs_, dir, located.name)) {
      std::string aside = platform::temp_path_beside(file, platform::kSetAsideOldSuffix).filename().string();
      if (fs_.rename_at(dir, located.name, dir, aside)) old = aside;
    }
    if (auto renamed = fs_.rename_at(dir, made.temp, dir, located.name); !renamed) {
      if (old) (void)fs_.rename_at(dir, *old, dir, located.name);
      (void)fs_.unlink_at(dir, made.temp, 0);
      return renamed;
    }
    struct stat st {};
    if (::fstat(dir, &st) == 0 && unflushed_.emplace(st.st_dev, st.st_ino).second) {
      unflushed_fds_.push_back(std::move(made.dir));
    }
    return {};
  }

  // Flushes once every folder a commit renamed into; a failed flush is ignored, as the renames
  // have happened.
  void flush_folders() {
    for (auto& dir : unflushed_fds_) platform::sync_folder(fs_, dir.get());
    unflushed_fds_.clear();
    unflushed_.clear();
  }

  int root_fd() const { return root_ ? root_->get() : -1; }

  // Removes one file (an extension file is moved aside instead); a missing one counts as done.
  SysResult<void> remove(std::string_view path) {
    if (!root_) return std::unexpected(root_.error());
    Located located = locate(path);
    auto dir = platform::open_folder_below(fs_, root_->get(), located.folders, false);
    if (!dir) {
      if (is_absent_error(dir.error().code)) return {};
      return std::unexpected(dir.error());
    }
    std::filesystem::path file = join_relative_path(store_.root(), path);
    if (in_extensions(path) && platform::temp_name_fits(file, platform::kSetAsideDelSuffix) &&
        may_set_aside(fs_, dir->get(), located.name)) {
      for (const std::string& copy : list_set_aside_copies(dir->get(), located.name)) {
        if (fs_.unlink_at(dir->get(), copy, 0)) continue;
        (void)fs_.rename_at(dir->get(), copy, dir->get(),
                            platform::temp_path_beside(file, platform::kSetAsideDelSuffix).filename().string());
      }
      std::string aside = platform::temp_path_beside(file, platform::kSetAsideDelSuffix).filename().string();
      auto moved = platform::rename_durably_at(fs_, dir->get(), located.name, dir->get(), aside);
      if (!moved && moved.error().code != ENOENT) return moved;
      return {};
    }
    auto removed = fs_.unlink_at(dir->get(), located.name, 0);
    if (!removed) {
      if (is_absent_error(removed.error().code)) return {};
      return removed;
    }
    platform::sync_folder(fs_, dir->get());
    return {};
  }

 private:
  UserFolderStore& store_;
  platform::FileSystem& fs_;
  SysResult<platform::UniqueFd> root_;
  std::set<std::pair<dev_t, ino_t>> unflushed_;
  std::vector<platform::UniqueFd> unflushed_fds_;
};

// Threads that make temporaries ahead, and how far ahead: enough to overlap the flushes of
// small files, few enough to leave the machine to the input method.
inline constexpr std::size_t kTempThreads = 4;
inline constexpr std::size_t kTempsAhead = 16;

std::string unsafe_write(std::string_view path) { return utils::fill(local_text::kUnsafeWritePath, path); }

// Every path must be safe and must not lead through a link below the user folder; checked before
// any request to the core.
ApplyResult check_paths(UserFolderStore& store, const std::vector<sync::FileWrite>& writes,
                        const std::vector<std::string>& executable, const std::vector<std::string>& deletes) {
  std::vector<std::string_view> all_paths;
  for (const auto& write : writes) all_paths.push_back(write.path);
  for (const auto& path : executable) all_paths.push_back(path);
  for (const auto& path : deletes) all_paths.push_back(path);
  for (std::string_view path : all_paths) {
    if (!is_safe_relative_path(path)) return std::unexpected(unsafe_write(path));
  }
  auto root = platform::open_root_folder(store.file_system(), store.root());
  if (!root) return {};
  for (std::string_view path : all_paths) {
    if (passes_through_link(store.file_system(), root->get(), path)) return std::unexpected(unsafe_write(path));
  }
  return {};
}

// The edit-session keys of the core's data files among `paths` that exist now, each once: the
// batch changes those inside the core's edit sessions.
std::vector<std::string> edit_session_keys(platform::FileSystem& fs, const std::filesystem::path& folder,
                                           const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  auto root = platform::open_root_folder(fs, folder);
  if (!root) return keys;
  for (const std::string& path : paths) {
    auto key = edit_session_key(path);
    if (key && exists_as_regular_file(fs, root->get(), path) &&
        std::find(keys.begin(), keys.end(), *key) == keys.end()) {
      keys.push_back(*key);
    }
  }
  return keys;
}

// The paths the batch writes or deletes, writes first.
std::vector<std::string> changed_paths_of(const std::vector<sync::FileWrite>& writes,
                                          const std::vector<std::string>& deletes) {
  std::vector<std::string> paths;
  for (const auto& write : writes) paths.push_back(write.path);
  paths.insert(paths.end(), deletes.begin(), deletes.end());
  return paths;
}

// Asked inside the edit sessions: the batch goes ahead only when no file it changes was changed
// since the engine read it, and the round was not cancelled meanwhile.
ApplyResult still_as_read(UserFolderStore& store, const std::vector<std::string>& changed_paths) {
  std::vector<std::string> changed = find_file_changed_since_read(store, changed_paths);
  if (!changed.empty()) {
    std::string list;
    for (const std::string& path : changed) list += (list.empty() ? "" : "、") + path;
    return std::unexpected(sync::LocalError::retry_later(utils::fill(local_text::kChangedAfterScan, list)));
  }
  if (store.cancelled()) return std::unexpected(sync::LocalError::cancelled(std::string(kCancelledText)));
  return {};
}

// The batch's writes and then its deletes, made in their order in the opened user folder while
// noting what the core must reload; each stops at its first failure or at a cancel.
class BatchChanges {
 public:
  // `begun` lists the edit sessions open around the batch.
  BatchChanges(UserFolderStore& store, const std::vector<std::string>& begun)
      : store_(store),
        fs_(store.file_system()),
        batch_(store, open_root(fs_, store.root())),
        written_(store.written_hashes()),
        begun_(begun) {}

  ApplyResult write_all(const std::vector<sync::FileWrite>& writes) {
    // Temporaries are made and flushed ahead on a few threads; each is renamed in its turn.
    std::optional<TempsAhead> ahead;
    if (batch_.root_fd() >= 0 && writes.size() > 1) {
      ahead.emplace(fs_, batch_.root_fd(), store_.root(), writes, std::min(kTempThreads, writes.size() - 1),
                    kTempsAhead);
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (store_.cancelled()) return std::unexpected(sync::LocalError::cancelled(std::string(kCancelledText)));
      std::optional<TempAhead> made;
      if (ahead) made = ahead->take(i);
      if (auto done = write_one(writes[i], made); !done) return done;
    }
    return {};
  }

  // Done after the writes whether or not they all succeeded.
  void flush_folders() { batch_.flush_folders(); }

  ApplyResult delete_all(const std::vector<std::string>& deletes) {
    for (const std::string& path : deletes) {
      if (store_.cancelled()) return std::unexpected(sync::LocalError::cancelled(std::string(kCancelledText)));
      auto previous = written_.set(path, "");
      if (auto done = batch_.remove(path); !done) {
        written_.restore(path, previous);
        return std::unexpected(utils::fill(local_text::kDeleteFailed, path, done.error().text()));
      }
      note_reload_kind(notices_, path);
    }
    return {};
  }

  const ReloadNotices& notices() const { return notices_; }

 private:
  // `made` is the write's temporary when one was made ahead.
  ApplyResult write_one(const sync::FileWrite& write, std::optional<TempAhead>& made) {
    const std::string& path = write.path;
    if (made && made->bytes_error) return std::unexpected(*made->bytes_error);
    SysResult<void> done;
    std::optional<std::string> previous;
    if (made && !made->in_turn) {
      previous = written_.set(path, made->hash);
      done = made->written ? batch_.commit(path, *made) : made->written;
    } else {
      // A round that held much hands some contents over as temporary files: one at a time.
      auto bytes = sync::file_write_bytes(write);
      if (!bytes) return std::unexpected(bytes.error());
      previous = written_.set(path, made ? made->hash : utils::sha256_hex(*bytes));
      done = batch_.write(path, *bytes);
    }
    if (!done) {
      written_.restore(path, previous);
      return std::unexpected(utils::fill(local_text::kWriteFailed, path, done.error().text()));
    }
    note_reload_kind(notices_, path);
    // A data file written outside an edit session (it did not exist before) reaches the core
    // only through a reload.
    auto key = edit_session_key(path);
    if (key && std::find(begun_.begin(), begun_.end(), *key) == begun_.end()) notices_.dict = true;
    return {};
  }

  UserFolderStore& store_;
  platform::FileSystem& fs_;
  FileBatch batch_;
  WrittenHashes& written_;
  const std::vector<std::string>& begun_;
  ReloadNotices notices_;
};

}  // namespace

std::vector<std::string> find_file_changed_since_read(UserFolderStore& store, const std::vector<std::string>& paths) {
  return store.read_hashes().with_locked([&](const auto& recorded) {
    std::vector<std::string> changed;
    for (const std::string& path : paths) {
      // What the store read last, else what the scan knew without reading.
      std::optional<std::optional<std::string>> expected;
      if (auto it = recorded.find(path); it != recorded.end()) {
        expected = it->second;
      } else if (auto scanned = store.scanned_hash(path)) {
        expected = std::move(scanned);
      }
      if (!expected) continue;
      std::optional<std::string> now;
      if (auto opened = open_user_file(store.file_system(), store.root(), path); opened && *opened) {
        if (auto hash = hash_stream((*opened)->fd.get())) now = std::move(*hash);
      }
      if (now != *expected) changed.push_back(path);
    }
    return changed;
  });
}

ApplyResult apply_file_changes(UserFolderStore& store, const std::vector<sync::FileWrite>& writes,
                               const std::vector<std::string>& executable, const std::vector<std::string>& deletes,
                               const std::function<void()>& taken) {
  if (auto checked = check_paths(store, writes, executable, deletes); !checked) return checked;
  std::vector<std::string> changed_paths = changed_paths_of(writes, deletes);
  std::vector<std::string> keys = edit_session_keys(store.file_system(), store.root(), changed_paths);
  if (store.cancelled()) return std::unexpected(sync::LocalError::cancelled(std::string(kCancelledText)));

  CoreLink& core = store.core();
  std::vector<std::string> begun;
  if (!keys.empty()) {
    if (auto started = begin_edit_sessions(core, keys, begun); !started) return started;
  }
  if (auto ready = still_as_read(store, changed_paths); !ready) {
    end_edit_sessions(core, begun);
    return ready;
  }

  BatchChanges changes(store, begun);
  ApplyResult result = changes.write_all(writes);
  changes.flush_folders();
  if (result) result = changes.delete_all(deletes);
  if (result && taken) taken();
  end_edit_sessions(core, begun);
  send_reload_notices(core, changes.notices());
  return result;
}

ApplyResult apply_with_extensions_paused(UserFolderStore& store, const std::vector<sync::FileWrite>& writes,
                                         const std::vector<std::string>& executable,
                                         const std::vector<std::string>& deletes, const std::function<void()>& taken) {
  if (auto checked = check_paths(store, writes, executable, deletes); !checked) return checked;
  std::filesystem::path extensions = store.root() / kExtensionsFolder;
  restore_set_aside_files(extensions, store.file_system());
  std::set<std::string> ids;
  for (const auto& write : writes) {
    if (auto id = extension_id(write.path)) ids.insert(*id);
  }
  for (const auto& path : deletes) {
    if (auto id = extension_id(path)) ids.insert(*id);
  }
  if (ids.empty()) return apply_file_changes(store, writes, executable, deletes, taken);

  CoreLink& core = store.core();
  utils::json::Value params = ids_params(ids);
  if (auto suspended = core.core_request("extensions.suspend", params); !suspended) {
    // The suspend may have reached the core after all: undo it.
    if (suspended.error().may_have_taken_effect()) (void)core.core_request("extensions.resume", params);
    return std::unexpected(utils::fill(local_text::kSuspendRefused, log_text(suspended.error())));
  }
  ApplyResult result = apply_file_changes(store, writes, executable, deletes, taken);
  auto resumed = core.core_request("extensions.resume", params);
  if (!resumed) resumed = core.core_request("extensions.resume", params);
  if (!resumed) utils::log_sync(utils::fill(local_text::kLogResumeFailed, log_text(resumed.error())));
  restore_set_aside_files(extensions, store.file_system());
  return result;
}

}  // namespace drel::sync_service
