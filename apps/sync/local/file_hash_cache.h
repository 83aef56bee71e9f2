#pragma once
// The content hashes of the user folder's files, remembered between rounds in "hashes.bin"
// in the state folder with each file's stamp, so an unchanged file costs one stat instead of
// a read. An entry is trusted only when the file still has the same stamp and both its times
// lie a full tick before the hash was started: a file written again within the tick of its
// entry may keep its size and times, so it is read again. The file is only ever a shortcut:
// one that is missing, damaged or made for another folder is thrown away whole.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drel-platform/file_stamp.h"
#include "drel-platform/file_system.h"
#include "drel-sync/content_hash.h"
#include "drel-sync/engine/scanned_paths.h"
#include "drel-utils/bytes.h"
#include "sync/local/own_state_files.h"

namespace drel::sync_service {

using sync::ContentDigest;

struct CachedHash {
  platform::FileStamp stamp;  // the file's stamp when it was opened for the hash
  std::int64_t hashed_at_ns;  // wall clock just before it was opened
  ContentDigest digest;

  friend bool operator==(const CachedHash&, const CachedHash&) = default;
};

// Whether `entry` still gives the content of a file whose stamp is now `now`.
bool cached_hash_usable(const CachedHash& entry, const platform::FileStamp& now);

// Safe to share between threads.
class FileHashCache {
 public:
  // An empty cache for the files below `root`, saved to `file`.
  FileHashCache(std::filesystem::path file, const std::filesystem::path& root);

  // Replaces the entries with those of the file; anything wrong with it leaves none.
  void load(platform::FileSystem& fs);
  // The digest when the path's entry is usable for `now`; the entry is kept for the next save
  // either way (a changed file is hashed and remembered soon after). `loaded`, when given, tells
  // whether the entry is one of the loaded ones (see look_up_listed).
  std::optional<ContentDigest> lookup(const std::string& path, const platform::FileStamp& now, bool* loaded = nullptr);
  // The lookup of a path the folder's listing found; true when its entry is one of the loaded
  // ones. Such a path the cache gives back itself (keep_only_usable_digests), so a large
  // folder's listing need not hold the paths the cache already holds.
  bool look_up_listed(const std::string& path, const platform::FileStamp& now);
  void remember(const std::string& path, const CachedHash& entry);
  // Whether the path was looked up or remembered since the load: a listing that left out the
  // paths of loaded entries still tells which of them the folder holds.
  bool seen_since_load(const std::string& path) const;
  // The entry a lookup found usable, or a remember gave, for the path since the load; of the
  // entries kept as digests alone, none.
  std::optional<CachedHash> current(const std::string& path) const;
  // Writes the entries looked up or remembered since the load, when they differ from the file;
  // entries of files not seen this time are dropped. Failures are left for the next round.
  void save(platform::FileSystem& fs);
  // After a save: keeps only the digest and size of each usable entry, by path, and lets the
  // stamps of the loaded entries go until the next load. A large folder's stamps are then not
  // held through the rest of a round that only asks what its listing found. Entries remembered
  // after it are held whole, and a save then writes them in place of those of the file, which
  // it reads again for the rest.
  void keep_only_usable_digests();
  // The digest of the path's usable entry, kept or not.
  std::optional<ContentDigest> usable_digest(const std::string& path) const;
  // The same with the file's size when it was hashed.
  struct Usable {
    ContentDigest digest;
    std::uint64_t size;
  };
  std::optional<Usable> usable(const std::string& path) const;
  // keep_only_usable_digests, giving back the paths of the loaded entries looked up since the
  // load together with `others` (paths of no loaded entry), all in byte order. The kept paths
  // are read from the cache itself as they are asked for, so a large folder's listing is never
  // held beside its digests; they are read before the cache is loaded or kept again.
  sync::ScannedPaths keep_only_usable_digests(std::vector<std::string> others);

 private:
  struct Slot {
    CachedHash entry;
    bool seen = false;    // looked up or remembered since the load
    bool usable = false;  // `entry` is the file's content now
  };
  // What stays of an entry of the file, its path at `path_at` in `paths_`. A large folder's
  // entries are then a few blocks rather than a node and a path block each.
  struct Known {
    ContentDigest digest;
    std::uint64_t size;
    std::uint64_t path_at : 40;
    std::uint64_t path_size : 24;
  };
  // The rest of the loaded entry at the same place in `known_`, until only the usable digests
  // are kept.
  struct KnownStamp {
    std::int64_t mtime_ns;
    std::uint64_t inode;
    std::int64_t ctime_ns;
    std::int64_t hashed_at_ns;
    bool seen = false;
    bool usable = false;
  };
  std::string_view path_of(const Known& known) const;
  std::optional<ContentDigest> lookup_locked(const std::string& path, const platform::FileStamp& now, bool& loaded);
  // The two steps of keep_only_usable_digests: the loaded entries' stamps go, then the usable
  // entries remembered since join the kept ones.
  void drop_loaded_stamps();
  void keep_remembered();
  // The place of the path in `known_`, when it is there.
  std::optional<std::size_t> known_at(std::string_view path) const;
  CachedHash loaded_entry(std::size_t at) const;
  // The loaded entries in byte order of their paths; of a path given twice, the later one.
  void sort_loaded();
  // Writes every entry looked up or remembered since the load.
  std::uint64_t write_seen(utils::Bytes& out) const;
  // Writes the entries of the file but those remembered since, then the remembered ones.
  std::uint64_t write_over_file(utils::Bytes& out, platform::FileSystem& fs) const;

  std::filesystem::path file_;
  std::string root_;
  mutable std::mutex mutex_;
  std::vector<Known> known_;                     // in byte order of their paths, each path once
  std::vector<KnownStamp> stamps_;               // beside `known_` while the entries are loaded
  bool only_usable_ = false;                     // `known_` holds only usable digests
  std::unordered_map<std::string, Slot> added_;  // paths `known_` does not hold, or remembered after it kept
  std::string paths_;                            // the paths of `known_`, end to end
  bool changed_ = false;
  std::uint64_t known_changes_ = 0;  // when `known_` or `paths_` last changed
};

}  // namespace drel::sync_service
