/*
 * Looks up one key across the saved state, the scan and the manifests, and compares the histories
 * found there. saved_line() and own_published() collect hashes, entry_with() finds the entry
 * behind a hash, and merge_base_hash() combines the local history with the remote entry through
 * base_for(). Deleted entries have no live content, so most steps treat them apart from live ones.
 */
#include "drel-sync/engine/key_lineage.h"

#include <algorithm>

namespace drel::sync::detail {

LocalHistory KeyLineage::peek_ours(const std::string& key) {
  return local_history(key, saved(key), local_hash(key), round.ancestry_index());
}

History KeyLineage::saved_line(const std::string& key) const {
  const Entry* saved_entry = saved(key);
  if (!saved_entry) return {};
  History line = history_of(*saved_entry);
  if (!saved_entry->deleted) append_new(line, saved_entry->hash);
  return line;
}

bool KeyLineage::named_before(const std::string& key, const ContentHash& hash) const {
  return std::ranges::any_of(round.manifests, [&](const Manifest& manifest) {
    const Entry* entry = entry_in(manifest, key);
    return entry && descends_from(*entry, hash);
  });
}

// Deletions never match. The result points into the maps searched, so it must not be kept across
// changes to them.
const Entry* KeyLineage::entry_with(const std::string& key, const ContentHash& hash) {
  auto live_in = [&](const FileMap& files) -> const Entry* {
    auto it = files.find(key);
    return it != files.end() && !it->second.deleted && it->second.hash == hash ? &it->second : nullptr;
  };
  if (const Entry* found = live_in(round.state.files)) return found;
  for (const Manifest& manifest : round.manifests) {
    if (const Entry* found = live_in(manifest.files)) return found;
  }
  for (const Manifest& manifest : round.own_between) {
    if (const Entry* found = live_in(manifest.files)) return found;
  }
  const Manifest* own = round.own_publication();
  return own ? live_in(own->files) : nullptr;
}

// Starts with the newest publication, whereas a line such as that of saved_line() ends with its
// newest hash, so the order here is not one of descent.
History KeyLineage::own_published(const std::string& key) const {
  History published;
  auto note = [&](const Manifest& manifest) {
    const Entry* entry = entry_in(manifest, key);
    if (entry && !entry->deleted) append_new(published, entry->hash);
  };
  if (const Manifest* own = round.own_publication()) note(*own);
  for (auto it = round.own_between.rbegin(); it != round.own_between.rend(); ++it) note(*it);
  for (const Manifest& manifest : round.manifests) {
    if (manifest.device == round.own) note(manifest);
  }
  return published;
}

bool KeyLineage::head_replaced_local(const std::string& key, const Entry& head, const ContentHash& local,
                                     const History& local_line) const {
  if (replaced_unseen(head, local, local_line)) return true;
  // A head already in the local line was seen by this device, so it cannot have replaced the local
  // bytes unseen.
  if (head.deleted || std::ranges::find(local_line, head.hash) != local_line.end()) return false;
  // A version's own entry may not list everything a device that took it in had replaced:
  // another device's entry of the head, or of a version the head was made from, may.
  for (const Manifest& manifest : round.manifests) {
    const Entry* taken = entry_in(manifest, key);
    if (!taken || taken->deleted) continue;
    // Say head H was made from V, and only another device's entry of V lists the local bytes: H's
    // own entry misses them above, but that entry of V shows the replacement here.
    if (descends_from(head, taken->hash) && replaced_unseen(*taken, local, local_line)) return true;
  }
  return false;
}

// Needs a plan whose remote entry is set. A remote deletion brings its own base, and without a
// local file the saved version serves. Otherwise the two histories decide, and an uncertain base
// counts as none.
std::optional<ContentHash> KeyLineage::merge_base_hash(const PathPlan& plan) {
  if (plan.remote->deleted) return plan.remote->base;
  if (!local_hash(plan.path)) return base_hash(plan.path);
  LocalHistory history = peek_ours(plan.path);
  MergeBase base = base_for(plan.path, history.list, history.uncertain, *plan.remote);
  if (base.kind != MergeBase::Kind::Found) return std::nullopt;
  return base.hash;
}

}  // namespace drel::sync::detail
