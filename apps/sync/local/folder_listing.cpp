#include "sync/local/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "drel-platform/safe_fs.h"
#include "drel-utils/text.h"
#include "sync/local/relative_path.h"

namespace drel::sync_service {
namespace {

enum class EntryKind { File, Folder, Link, Other };

struct Examined {
  EntryKind kind = EntryKind::Other;
  std::optional<struct stat> st;  // when the entry was stat'ed
};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// The entry's kind from the listing where it says, from a stat otherwise or when the stamp of
// a file is wanted (the stat then decides: the entry may have been replaced since).
Examined examine(platform::FileSystem& fs, int dir_fd, const dirent& entry, Stamps stamps) {
  switch (entry.d_type) {
    case DT_REG:
      if (stamps == Stamps::Skip) return {EntryKind::File};
      break;
    case DT_DIR: return {EntryKind::Folder};
    case DT_LNK: return {EntryKind::Link};
    case DT_UNKNOWN: break;
    default: return {EntryKind::Other};
  }
  auto st = fs.stat_at(dir_fd, entry.d_name, false);
  if (st) return {kind_of_mode(st->st_mode), *st};
  // A file that cannot be examined is still there: listed with a stamp that matches nothing,
  // its read reports the failure, and it is never taken for deleted.
  if (entry.d_type == DT_REG && st.error().code != ENOENT) return {EntryKind::File, std::nullopt};
  return {EntryKind::Other};
}

class Walker {
 public:
  Walker(platform::FileSystem& fs, Stamps stamps, const KeepFile* keep = nullptr)
      : fs_(fs), stamps_(stamps), keep_(keep) {}

  void list(platform::UniqueFd dir_fd, const std::string& prefix) {
    DIR* dir = ::fdopendir(dir_fd.get());
    if (dir == nullptr) {
      out_.blind.push_back({prefix, sync::BlindPath::Kind::Unreadable});
      return;
    }
    int fd = dir_fd.release();  // now owned by `dir`
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) out_.blind.push_back({prefix, sync::BlindPath::Kind::Unreadable});
        break;
      }
      std::string name = entry->d_name;
      if (name.starts_with('.') || !utils::is_valid_utf8(name)) continue;
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (!is_safe_relative_path(path)) continue;
      Examined examined = examine(fs_, fd, *entry, stamps_);
      switch (examined.kind) {
        case EntryKind::File: {
          const platform::FileStamp stamp = examined.st ? platform::stamp_of(*examined.st) : platform::FileStamp{};
          if (keep_) {
            if ((*keep_)(path, stamp)) out_.files.push_back(std::move(path));
            break;
          }
          out_.files.push_back(std::move(path));
          if (stamps_ == Stamps::Take) out_.stamps.push_back(stamp);
          break;
        }
        case EntryKind::Link: out_.blind.push_back({std::move(path), sync::BlindPath::Kind::Link}); break;
        case EntryKind::Folder: {
          auto child = platform::open_child_folder(fs_, fd, name);
          if (child) {
            list(std::move(*child), path);
          } else if (child.error().code == ELOOP) {
            out_.blind.push_back({std::move(path), sync::BlindPath::Kind::Link});
          } else if (child.error().code != ENOENT) {
            out_.blind.push_back({std::move(path), sync::BlindPath::Kind::Unreadable});
          }
          break;
        }
        case EntryKind::Other: break;
      }
    }
    ::closedir(dir);
  }

  FolderListing take() { return std::move(out_); }

 private:
  platform::FileSystem& fs_;
  Stamps stamps_;
  const KeepFile* keep_;
  FolderListing out_;
};

}  // namespace

namespace {

FolderListing walk_from_root(const std::filesystem::path& folder, platform::FileSystem& fs, Walker& walker) {
  auto root = platform::open_root_folder(fs, folder);
  if (!root) {
    FolderListing listing;
    if (root.error().code != ENOENT) listing.blind.push_back({"", sync::BlindPath::Kind::Unreadable});
    return listing;
  }
  walker.list(std::move(*root), "");
  return walker.take();
}

}  // namespace

FolderListing list_files_recursive(const std::filesystem::path& folder, platform::FileSystem& fs, Stamps stamps) {
  Walker walker(fs, stamps);
  return walk_from_root(folder, fs, walker);
}

FolderListing list_files_recursive(const std::filesystem::path& folder, platform::FileSystem& fs,
                                   const KeepFile& keep) {
  Walker walker(fs, Stamps::Take, &keep);
  return walk_from_root(folder, fs, walker);
}

FolderListing list_files_where(const std::filesystem::path& folder, platform::FileSystem& fs, const KeepPath& keep) {
  // Without stamps a file's entry is not stat'ed, so what `keep` would be handed is no stamp.
  const KeepFile keep_path = [&keep](const std::string& path, const platform::FileStamp&) { return keep(path); };
  Walker walker(fs, Stamps::Skip, &keep_path);
  return walk_from_root(folder, fs, walker);
}

}  // namespace drel::sync_service
