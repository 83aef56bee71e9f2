#pragma once
// Per-path planning: one pure function that looks at every file key known anywhere (the
// user folder, the versions this device last synced, every device's manifest) and decides
// what the round must do for it. Versions are ordered by (lamport, device); a version is
// superseded by a newer one that names it as its base or among its absorbed versions.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drel-sync/manifest.h"

namespace drel::sync {

enum class PathAction { Upload, PublishDelete, Download, DeleteLocal, Adopt, Merge, MultiHead, ConflictCopy };

struct PathPlan {
  std::string path;
  PathAction action = PathAction::Upload;
  std::optional<Entry> remote;  // Download, DeleteLocal, Adopt, Merge, ConflictCopy: the single head
  std::vector<Entry> heads;     // MultiHead: the concurrent heads, newest first
  // The single head was made without knowing the version this device published last, while
  // the local file still holds that version. A Merge then starts from the newest version both
  // sides descend from, and a Download keeps the local bytes as a conflict copy, so neither
  // side is lost.
  bool concurrent_with_own = false;

  bool operator==(const PathPlan&) const = default;
};

// Key -> content hash of each local file, in ascending byte order of keys. A round holds one
// for every file of the folder, so it is one sorted array rather than a node per key; keys
// added in ascending order (as a sorted listing gives them) are appended.
class LocalHashes {
 public:
  using value_type = std::pair<std::string, ContentHash>;
  using const_iterator = std::vector<value_type>::const_iterator;

  void reserve(std::size_t count) { items_.reserve(count); }
  // The hash of `key`, added empty when missing.
  ContentHash& operator[](const std::string& key);
  const_iterator find(const std::string& key) const;
  // The hash of a key that is there (std::out_of_range otherwise, as with a map).
  const ContentHash& at(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<value_type>::iterator lower_bound(const std::string& key);

  std::vector<value_type> items_;
};

using KeyFilter = std::function<bool(const std::string& key)>;

// This device's manifests in the store that the saved state may not describe: the newest
// one, and the earlier ones after the saved state (oldest first).
struct OwnPublications {
  const Manifest* newest = nullptr;
  std::span<const Manifest> earlier = {};
};

// True when `a` is strictly newer than `b` in the version order.
bool is_newer(const Entry& a, const Entry& b);

// Plans in ascending byte order of file key; keys that need nothing produce no plan.
// `filter` is asked about every key once, in that order, whether or not the key needs a plan
// (the round notes what it refuses and why).
// `own_device` is this device's id (for versions concurrent with its own publication);
// `own_published` its manifests in the store, when it has any: a local file that holds
// what this device published there (a round wrote it, then lost its state) is no local
// edit when the single head was made from it.
std::vector<PathPlan> plan_path_actions(const LocalHashes& local, const FileMap& saved,
                                        std::span<const Manifest> manifests, const KeyFilter& filter,
                                        const std::string& own_device, const OwnPublications& own_published = {});

}  // namespace drel::sync
