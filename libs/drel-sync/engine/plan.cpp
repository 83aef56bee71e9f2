/*
 * Turns the local hashes, the saved map and the manifests' file maps into a list of per-key plans
 * by walking them side by side in key order. The walk gathers what each source says of one key,
 * asks the filter, and hands the facts to plan_key unless needs_nothing settles them first. It
 * relies on every source being sorted by the same byte order, which LocalHashes keeps on insertion
 * with the binary search defined here.
 */
#include "drel-sync/engine/plan.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/engine/plan_key.h"

namespace drel::sync {
namespace {

struct Cursor {
  FileMap::const_iterator at;
  FileMap::const_iterator end;
};

}  // namespace

std::size_t LocalHashes::lower_bound(std::string_view key) const {
  std::size_t low = 0;
  std::size_t high = hashes_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (key_of(mid) < key)
      low = mid + 1;
    else
      high = mid;
  }
  // Equals the size when every key is smaller, so callers test for that before reading the place.
  return low;
}

// The reference points into a vector, so adding another key may invalidate it. Only the index
// arrays are kept sorted; key text always goes at the end. With "a" and "c" held, adding "b" finds
// place 1, stores offset 2 and size 1 there, and the text becomes "acb".
ContentHash& LocalHashes::operator[](std::string_view key) {
  std::size_t at = hashes_.size();
  if (!hashes_.empty() && key <= key_of(hashes_.size() - 1)) {
    at = lower_bound(key);
    if (at != hashes_.size() && key_of(at) == key) return hashes_[at];
  }
  // Keys are paths in the user folder, far shorter than 16 MiB.
  keys_at_.insert(keys_at_.begin() + static_cast<std::ptrdiff_t>(at), KeyAt{keys_.size(), key.size()});
  // Appended only after its offset was taken from the old length.
  keys_ += key;
  return *hashes_.insert(hashes_.begin() + static_cast<std::ptrdiff_t>(at), ContentHash());
}

LocalHashes::const_iterator LocalHashes::find(std::string_view key) const {
  const std::size_t at = lower_bound(key);
  return at != hashes_.size() && key_of(at) == key ? const_iterator(this, at) : end();
}

const ContentHash& LocalHashes::at(std::string_view key) const {
  const std::size_t at = lower_bound(key);
  if (at == hashes_.size() || key_of(at) != key) throw std::out_of_range("LocalHashes::at");
  return hashes_[at];
}

// One merge walk over the sorted maps: each step takes the smallest key at any cursor, the
// facts of every cursor that stands on it, and moves those cursors on. No key is looked up,
// and a key nobody changed is passed over before any decision is made.
std::vector<PathPlan> plan_path_actions(const LocalHashes& local, const FileMap& saved,
                                        std::span<const Manifest> manifests, const KeyFilter& filter,
                                        const std::string& own_device, const OwnPublications& own_published) {
  std::vector<Cursor> cursors;
  cursors.reserve(manifests.size());
  for (const Manifest& m : manifests) cursors.push_back({m.files.begin(), m.files.end()});
  std::vector<Cursor*> on_key;
  std::vector<const Entry*> remote;
  std::vector<const std::string*> holders;
  on_key.reserve(manifests.size());
  remote.reserve(manifests.size());
  holders.reserve(manifests.size());
  auto local_it = local.begin();
  auto saved_it = saved.begin();

  std::vector<PathPlan> plans;
  std::string key_text;  // the key for the filter and the plan, its buffer reused
  for (;;) {
    std::optional<std::string_view> key;
    bool local_on = false;
    bool saved_on = false;
    if (local_it != local.end()) {
      key = local_it->first;
      local_on = true;
    }
    if (saved_it != saved.end()) {
      int order = key ? saved_it->first.compare(*key) : -1;
      if (order < 0) {
        key = saved_it->first;
        local_on = false;
      }
      saved_on = order <= 0;
    }
    on_key.clear();
    for (Cursor& c : cursors) {
      if (c.at == c.end) continue;
      int order = key ? c.at->first.compare(*key) : -1;
      if (order < 0) {
        key = c.at->first;
        // A smaller key voids what was gathered for the larger one. With local at "b" and
        // manifests at "a" and "b", this turn handles "a" from the first manifest alone; the
        // others wait at "b".
        local_on = saved_on = false;
        on_key.clear();
      }
      if (order <= 0) on_key.push_back(&c);
    }
    if (!key) break;

    key_text.assign(*key);
    if (filter(key_text)) {
      remote.clear();
      holders.clear();
      for (const Cursor* c : on_key) {
        remote.push_back(&c->at->second);
        // Cursors were pushed in manifest order, so a cursor's index is its manifest's, and
        // holders stays parallel to remote.
        holders.push_back(&manifests[static_cast<std::size_t>(c - cursors.data())].device);
      }
      KeyFacts facts{local_on ? &local_it->second : nullptr, saved_on ? &saved_it->second : nullptr, remote, holders};
      if (!needs_nothing(facts)) {
        if (auto plan = plan_key(key_text, facts, own_device, own_published)) plans.push_back(std::move(*plan));
      }
    }
    // Moves on even when the filter refused the key, or the loop would not end, and only now, as
    // the facts point at the current entries.
    if (local_on) ++local_it;
    if (saved_on) ++saved_it;
    for (Cursor* c : on_key) ++c->at;
  }
  return plans;
}

}  // namespace drel::sync
