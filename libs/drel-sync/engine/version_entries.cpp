/*
 * Builds the entries written for a key from what the lineage knows of it. The methods gather a
 * history, the saved line first and the other side's after it, and let `absorbed_list` turn it
 * into the entry's list. Only `new_own`, also used by `deletion_retiring`, advances the round's
 * clock and signs with this device; the copies keep the remote's lamport and device.
 */
#include "drel-sync/engine/version_entries.h"

#include <algorithm>

#include "drel-sync/merge/three_way.h"

namespace drel::sync::detail {

Entry VersionEntries::new_own(const std::string& key, ContentHash hash, const History& absorbed) {
  History all = lineage.saved_line(key);
  // A content written again must say so, or a version made from its first time would pass
  // for one made from this one.
  bool repeats = !hash.empty() && (std::ranges::find(all, hash) != all.end() || lineage.named_before(key, hash));
  // Joined after `repeats` is settled, so a hash found only in `absorbed` does not by itself mark
  // the content as written again.
  append_new(all, absorbed);
  History list = absorbed_list(std::move(all), hash, repeats);
  // Read before `hash` is moved into the entry.
  bool deleted = hash.empty();
  return Entry{.hash = std::move(hash),
               .base = lineage.base_hash(key),
               .deleted = deleted,
               .lamport = ++round.clock,
               .device = round.own,
               .absorbed = std::move(list)};
}

Entry VersionEntries::deletion_retiring(const std::string& key, const Entry& version) {
  Entry entry = new_own(key, ContentHash(), lineage_through(version));
  // `new_own` set the saved version as base; the deletion must name the version it retires.
  entry.base = version.hash;
  return entry;
}

Entry VersionEntries::copy_of(const Entry& remote, const std::string& key, bool same_content) const {
  Entry entry = remote;
  const Entry* saved_entry = lineage.saved(key);
  auto saved_hash = lineage.base_hash(key);
  // Reading `saved_entry` here relies on `base_hash` giving a value only when there is a saved
  // entry.
  bool made_from_saved = saved_hash && (remote.hash == *saved_hash || made_from(remote, *saved_entry));
  entry.base = made_from_saved ? saved_hash : remote.base;
  bool deleted_here = saved_entry && (saved_entry->deleted || !lineage.local_hash(key));
  // A deletion of the very bytes the saved version holds retires that version too, whichever
  // earlier version with those bytes it was made from: what this device knew stays known.
  bool retires_saved = remote.deleted && saved_hash && remote.base == *saved_hash;
  bool replaces_saved = made_from_saved || same_content || retires_saved || (deleted_here && !remote.deleted);
  if (saved_entry && replaces_saved) {
    History all = lineage.saved_line(key);
    append_new(all, remote.absorbed);
    bool repeats = !remote.deleted && std::ranges::find(all, remote.hash) != all.end();
    entry.absorbed = absorbed_list(std::move(all), remote.hash, repeats);
  }
  return entry;
}

bool VersionEntries::older_edit_over_deletion(const Entry& remote, const std::string& key) const {
  const Entry* saved_entry = lineage.saved(key);
  bool deleted_here = saved_entry && (saved_entry->deleted || !lineage.local_hash(key));
  return deleted_here && !remote.deleted && !may_stand_in_for(remote, lineage.saved_line(key));
}

Entry VersionEntries::version_taking(const std::string& key, const Entry& remote) const {
  // An older edit of a file that cannot be merged is copied the ordinary way.
  if (older_edit_over_deletion(remote, key) && is_mergeable_path(key)) return concurrent_copy(remote, key);
  return copy_of(remote, key);
}

Entry VersionEntries::concurrent_copy(const Entry& remote, const std::string& key) const {
  Entry entry = remote;
  History own = lineage_through(remote);
  History all;
  // With a saved line A, B, C and a remote whose own history holds A, only B and C go in, ahead of
  // the remote's list.
  for (const ContentHash& hash : lineage.saved_line(key)) {
    if (std::ranges::find(own, hash) == own.end()) append_new(all, hash);
  }
  append_new(all, remote.absorbed);
  // The copied entry already names this version as its base.
  if (remote.base) std::erase(all, *remote.base);
  entry.absorbed = absorbed_list(std::move(all), remote.hash, repeats_content(remote));
  return entry;
}

}  // namespace drel::sync::detail
