#pragma once
// Per-path planning: one pure function that looks at every file key known anywhere (the
// user folder, the versions this device last synced, every device's manifest) and decides
// what the round must do for it. Versions are ordered by (lamport, device); a version is
// superseded by a newer one that names it as its base or among its absorbed versions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drel-sync/manifest.h"

namespace drel::sync {

enum class PathAction { Upload, PublishDelete, Download, DeleteLocal, Adopt, Merge, MultiHead, ConflictCopy };

struct PathPlan {
  std::string path;
  PathAction action = PathAction::Upload;
  // Download, DeleteLocal, Adopt, Merge, ConflictCopy: the single head (a Merge with no local
  // file merges the head over the file's deletion here); PublishDelete: the version a deletion
  // published again retires (none for a file deleted here)
  std::optional<Entry> remote;
  std::vector<Entry> heads;  // MultiHead: the concurrent heads, newest first
  // The single head was made without knowing the version this device published last, while
  // the local file still holds that version. A Merge then starts from the newest version both
  // sides descend from, and a Download keeps the local bytes as a conflict copy, so neither
  // side is lost.
  bool concurrent_with_own = false;

  bool operator==(const PathPlan&) const = default;
};

// Key -> content hash of each local file, in ascending byte order of keys. A round holds one
// for every file of the folder, so it is one sorted array rather than a node per key, and the
// keys are one text end to end rather than a string each; keys added in ascending order (as a
// sorted listing gives them) are appended.
class LocalHashes {
  // Where a key lies in the text of keys.
  struct KeyAt {
    std::uint64_t at : 40;
    std::uint64_t size : 24;
  };

 public:
  // What an iterator shows: the key, valid while the hashes are not added to, and its hash.
  struct KeyAndHash {
    std::string_view first;
    const ContentHash& second;
  };
  class const_iterator {
   public:
    using value_type = KeyAndHash;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    struct Arrow {
      KeyAndHash item;
      const KeyAndHash* operator->() const { return &item; }
    };

    const_iterator() = default;
    KeyAndHash operator*() const { return {owner_->key_of(at_), owner_->hashes_[at_]}; }
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class LocalHashes;
    const_iterator(const LocalHashes* owner, std::size_t at) : owner_(owner), at_(at) {}
    const LocalHashes* owner_ = nullptr;
    std::size_t at_ = 0;
  };

  // Room for `count` keys of `key_bytes` in all: a large folder's key text is then not grown
  // (and held twice) while the last keys come.
  void reserve(std::size_t count, std::size_t key_bytes = 0) {
    keys_at_.reserve(count);
    hashes_.reserve(count);
    keys_.reserve(key_bytes);
  }
  // The hash of `key`, added empty when missing.
  ContentHash& operator[](std::string_view key);
  const_iterator find(std::string_view key) const;
  // The hash of a key that is there (std::out_of_range otherwise, as with a map).
  const ContentHash& at(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, hashes_.size()}; }
  std::size_t size() const { return hashes_.size(); }
  bool empty() const { return hashes_.empty(); }

 private:
  std::string_view key_of(std::size_t i) const {
    return std::string_view(keys_).substr(keys_at_[i].at, keys_at_[i].size);
  }
  // The place of the first key not before `key`.
  std::size_t lower_bound(std::string_view key) const;

  // Side by side, in ascending byte order of the keys. Apart, as a hash has no alignment: 41
  // bytes a key rather than the 48 of one record.
  std::vector<KeyAt> keys_at_;
  std::vector<ContentHash> hashes_;
  std::string keys_;  // every key once, in the order they were added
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
