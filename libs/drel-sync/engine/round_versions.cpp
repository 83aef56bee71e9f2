// The entries and held contents of phase two: this device's new versions, its copies of
// other devices' versions, the changes it records and the contents it keeps for the batch.
#include <algorithm>

#include "drel-sync/engine/conflict_copy.h"
#include "drel-sync/engine/conflict_names.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_executor.h"
#include "drel-sync/merge/three_way.h"
#include "drel-utils/sha256.h"

namespace drel::sync::detail {

// Makes this device's next version of the key, where an empty hash stands for a deletion. Its
// history starts from the saved line and then takes in what the caller says was absorbed, and each
// call moves the round's clock on by one, so two versions made in one round never share a number.
Entry Executor::new_own(const std::string& key, ContentHash hash, const History& absorbed) {
  History all = saved_line(key);
  // A content written again must say so, or a version made from its first time would pass
  // for one made from this one.
  bool repeats = !hash.empty() && (std::ranges::find(all, hash) != all.end() || named_before(key, hash));
  // Joined only after the check above, so a hash found in `absorbed` alone does not by itself mark
  // the content as repeated.
  append_new(all, absorbed);
  History list = absorbed_list(std::move(all), hash, repeats);
  bool deleted = hash.empty();
  // `hash` is moved away here, so the deleted flag and the history list have to be worked out
  // before this.
  return Entry{.hash = std::move(hash),
               .base = base_hash(key),
               .deleted = deleted,
               .lamport = ++round.clock,
               .device = round.own,
               .absorbed = std::move(list)};
}

// The deletion takes in the whole lineage of `version` and names that version as its base, in
// place of the saved hash new_own put there.
Entry Executor::deletion_retiring(const std::string& key, const Entry& version) {
  Entry entry = new_own(key, ContentHash(), lineage_through(version));
  entry.base = version.hash;
  return entry;
}

bool Executor::named_before(const std::string& key, const ContentHash& hash) const {
  return std::ranges::any_of(round.manifests, [&](const Manifest& manifest) {
    const Entry* entry = entry_in(manifest, key);
    return entry && descends_from(*entry, hash);
  });
}

// The saved entry's history with its own hash added: a history of h1 and h2 with hash h3 gives all
// three. A saved deletion has no content to add, and a key never saved gives an empty line.
History Executor::saved_line(const std::string& key) const {
  const Entry* b = saved(key);
  if (!b) return {};
  History line = history_of(*b);
  if (!b->deleted) append_new(line, b->hash);
  return line;
}

// Device, number and hash stay those of the remote entry; only the base and the absorbed list are
// fitted to what this device had saved.
Entry Executor::copy_of(const Entry& remote, const std::string& key, bool same_content) const {
  Entry entry = remote;
  const Entry* b = saved(key);
  auto b_hash = base_hash(key);
  bool made_from_saved = b_hash && (remote.hash == *b_hash || made_from(remote, *b));
  entry.base = made_from_saved ? b_hash : remote.base;
  // Counts a saved deletion as well as a saved file that is now gone from the folder without a
  // deletion recorded yet.
  bool deleted_here = b && (b->deleted || !local_hash(key));
  bool replaces_saved = made_from_saved || same_content || (deleted_here && !remote.deleted);
  // Otherwise the remote list stays as it came: adding the saved line would claim that this
  // version replaced content it never took in.
  if (b && replaces_saved) {
    History all = saved_line(key);
    append_new(all, remote.absorbed);
    bool repeats = !remote.deleted && std::ranges::find(all, remote.hash) != all.end();
    entry.absorbed = absorbed_list(std::move(all), remote.hash, repeats);
  }
  return entry;
}

// True only when the key is gone here, the remote version is live, and that version may not stand
// in for what was saved.
bool Executor::older_edit_over_deletion(const Entry& remote, const std::string& key) const {
  const Entry* b = saved(key);
  bool deleted_here = b && (b->deleted || !local_hash(key));
  return deleted_here && !remote.deleted && !may_stand_in_for(remote, saved_line(key));
}

Entry Executor::version_taking(const std::string& key, const Entry& remote) const {
  if (older_edit_over_deletion(remote, key) && is_mergeable_path(key)) return concurrent_copy(remote, key);
  return copy_of(remote, key);
}

// Adds to the remote list only the saved hashes its own lineage lacks. With a saved line of h1,
// h2, h3 and a lineage holding h1, h2 and h3 go in first, followed by what the remote absorbed.
Entry Executor::concurrent_copy(const Entry& remote, const std::string& key) const {
  Entry entry = remote;
  History own = lineage_through(remote);
  History all;
  for (const ContentHash& hash : saved_line(key)) {
    if (std::ranges::find(own, hash) == own.end()) append_new(all, hash);
  }
  append_new(all, remote.absorbed);
  // The base has its own field in the entry, so it is taken out of the list.
  if (remote.base) std::erase(all, *remote.base);
  entry.absorbed = absorbed_list(std::move(all), remote.hash, repeats_content(remote));
  return entry;
}

SyncResult<HeldContents::Id> Executor::hold(utils::Bytes bytes) {
  auto id = round.held->hold(std::move(bytes));
  if (!id) return std::unexpected(SyncError::local(id.error()));
  return *id;
}

SyncResult<void> Executor::add(std::string key, Entry entry, std::optional<utils::Bytes> write, UploadSource upload,
                               bool delete_local) {
  std::optional<HeldContents::Id> held;
  if (write) {
    // Must come before hold, which takes the bytes away. If holding then fails, no change is
    // recorded for the key.
    remember(key, *write);
    auto id = hold(std::move(*write));
    if (!id) return std::unexpected(id.error());
    held = *id;
  }
  // Held rather than written: the folder is only written after the manifest is out.
  round.changes.push_back({std::move(key), std::move(entry), held, upload, delete_local});
  return {};
}

SyncResult<std::string> Executor::keep_copy(const std::string& key, const std::string& device, utils::Bytes content) {
  auto name = conflict_copy_name(key, *round.keys, round.store, device, utc_date_text(round.options.now), content,
                                 round.copy_keys);
  if (!name) return name;
  // Later calls in this round pass this set to conflict_copy_name, so it knows the names already
  // given out.
  round.copy_keys.insert(*name);
  auto id = hold(std::move(content));
  if (!id) return std::unexpected(id.error());
  round.local_only_copies.emplace_back(*name, *id);
  return name;
}

// The saved state is searched first, then the other manifests, then this device's own. The pointer
// leads into those containers, so it is good only while they stay unchanged.
const Entry* Executor::entry_with(const std::string& key, const ContentHash& hash) {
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

bool Executor::head_replaced_local(const std::string& key, const Entry& head, const ContentHash& local,
                                   const History& local_line) const {
  if (replaced_unseen(head, local, local_line)) return true;
  // Other devices' entries are asked only about a live head that the local line does not already
  // hold.
  if (head.deleted || std::ranges::find(local_line, head.hash) != local_line.end()) return false;
  // A version's own entry may not list everything a device that took it in had replaced:
  // another device's entry of the head, or of a version the head was made from, may.
  for (const Manifest& manifest : round.manifests) {
    const Entry* taken = entry_in(manifest, key);
    if (!taken || taken->deleted) continue;
    if (descends_from(head, taken->hash) && replaced_unseen(*taken, local, local_line)) return true;
  }
  return false;
}

// An error, no file and read bytes are three separate results; only read bytes go to the base
// cache.
SyncResult<std::optional<utils::Bytes>> Executor::local(const std::string& key) {
  auto bytes = read_local_as_scanned(round, key);
  if (bytes && *bytes) remember(key, **bytes);
  return bytes;
}

void Executor::remember(const std::string& key, const utils::Bytes& bytes) const {
  if (round.environment.base_cache) round.environment.base_cache->keep(key, bytes);
}

}  // namespace drel::sync::detail
