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

#include "drel-platform/file_system.h"
#include "drel-sync/content_hash.h"
#include "sync/local/file_stamp.h"

namespace drel::sync_service {

inline constexpr std::string_view kHashCacheFileName = "hashes.bin";

using sync::ContentDigest;

struct CachedHash {
  FileStamp stamp;            // the file's stamp when it was opened for the hash
  std::int64_t hashed_at_ns;  // wall clock just before it was opened
  ContentDigest digest;

  friend bool operator==(const CachedHash&, const CachedHash&) = default;
};

// Whether `entry` still gives the content of a file whose stamp is now `now`.
bool cached_hash_usable(const CachedHash& entry, const FileStamp& now);

// Safe to share between threads.
class FileHashCache {
 public:
  // An empty cache for the files below `root`, saved to `file`.
  FileHashCache(std::filesystem::path file, const std::filesystem::path& root);

  // Replaces the entries with those of the file; anything wrong with it leaves none.
  void load(platform::FileSystem& fs);
  // The digest when the path's entry is usable for `now`; the entry is kept for the next save
  // either way (a changed file is hashed and remembered soon after).
  std::optional<ContentDigest> lookup(const std::string& path, const FileStamp& now);
  void remember(const std::string& path, const CachedHash& entry);
  // The entry a lookup found usable, or a remember gave, for the path since the load.
  std::optional<CachedHash> current(const std::string& path) const;
  // Writes the entries looked up or remembered since the load, when they differ from the file;
  // entries of files not seen this time are dropped. Failures are left for the next round.
  void save(platform::FileSystem& fs);
  // After a save: keeps only the digest of each usable entry, by path, and lets the rest of the
  // entries go until the next load. A large folder's stamps and unused entries are then not
  // held through the rest of a round that only asks what its scan found.
  void keep_only_usable_digests();
  // The digest of the path's usable entry, kept or not.
  std::optional<ContentDigest> usable_digest(const std::string& path) const;

 private:
  struct Slot {
    CachedHash entry;
    bool seen = false;    // looked up or remembered since the load
    bool usable = false;  // `entry` is the file's content now
  };
  // An entry of the file, its path at `path_at` in `paths_`. A large folder's entries are
  // then two blocks rather than a node and a path block each, and all of it goes back at once.
  struct LoadedSlot {
    std::size_t path_at;
    std::size_t path_size;
    Slot slot;
  };
  // A kept digest, its path in `paths_` too.
  struct KeptDigest {
    std::size_t path_at;
    std::size_t path_size;
    ContentDigest digest;
  };
  std::string_view path_at(std::size_t at, std::size_t size) const;
  const Slot* find(const std::string& path) const;
  Slot* find(const std::string& path);
  // Calls `visit(path, slot)` for every entry, loaded or added.
  template <class Visit>
  void for_each(Visit visit) const;

  std::filesystem::path file_;
  std::string root_;
  mutable std::mutex mutex_;
  std::vector<LoadedSlot> loaded_;               // in byte order of their paths, each path once
  std::unordered_map<std::string, Slot> added_;  // paths the file did not hold
  std::vector<KeptDigest> kept_;                 // in byte order of their paths, once the entries went
  std::string paths_;                            // the paths of `loaded_` and `kept_`, end to end
  bool changed_ = false;
};

}  // namespace drel::sync_service
