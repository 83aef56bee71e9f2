#include "drel-sync/engine/local_history.h"

#include <algorithm>

namespace drel::sync {
namespace {

void index_manifest(const Manifest& manifest, std::map<std::pair<std::string, ContentHash>, const Entry*>& by_key,
                    std::map<ContentHash, const Entry*>& by_hash) {
  for (const auto& [key, entry] : manifest.files) {
    if (entry.deleted) continue;
    by_key.try_emplace({key, entry.hash}, &entry);
    by_hash.try_emplace(entry.hash, &entry);
  }
}

}  // namespace

AncestryIndex::AncestryIndex(std::span<const Manifest> manifests, const Manifest* own_newest, bool unsaved, bool newer,
                             std::span<const Manifest> own_between, std::map<std::string, bool> reached)
    : own_(own_newest),
      between_(own_between),
      unsaved_(unsaved),
      newer_(newer || unsaved),
      reached_(own_between.empty() ? std::move(reached) : std::map<std::string, bool>{}) {
  for (const Manifest& manifest : manifests) index_manifest(manifest, by_key_and_hash_, by_hash_);
  if (own_newest) index_manifest(*own_newest, by_key_and_hash_, by_hash_);
  for (const Manifest& manifest : own_between) index_manifest(manifest, by_key_and_hash_, by_hash_);
}

const Entry* AncestryIndex::with_hash(const std::string& key, const ContentHash& hash) const {
  if (auto it = by_key_and_hash_.find({key, hash}); it != by_key_and_hash_.end()) return it->second;
  auto it = by_hash_.find(hash);
  return it == by_hash_.end() ? nullptr : it->second;
}

const Entry* AncestryIndex::unsettled_entry(const std::string& key) const {
  // The oldest lost publication: a file its round read was in the folder before any of
  // their batches could have begun.
  const Manifest* unsettled = between_.empty() ? own_ : &between_.front();
  if (!unsettled || !unsaved_) return nullptr;
  return entry_in(*unsettled, key);
}

AncestryIndex::Reach AncestryIndex::unsettled_reached(const std::string& key) const {
  auto it = reached_.find(key);
  if (it == reached_.end()) return Reach::Unknown;
  return it->second ? Reach::Held : Reach::NeverHeld;
}

std::vector<const Entry*> AncestryIndex::newer_entries(const std::string& key) const {
  std::vector<const Entry*> entries;
  if (!own_ || !newer_) return entries;
  for (const Manifest& manifest : between_) {
    if (const Entry* entry = entry_in(manifest, key)) entries.push_back(entry);
  }
  if (const Entry* entry = entry_in(*own_, key)) entries.push_back(entry);
  return entries;
}

LocalHistory local_history(const std::string& key, const Entry* saved, const ContentHash* local,
                           const AncestryIndex& index, bool claim_unsettled) {
  LocalHistory result;
  const ContentHash* saved_hash = saved && !saved->deleted ? &saved->hash : nullptr;
  if (saved) result.list = history_of(*saved);
  if (saved_hash) append_new(result.list, *saved_hash);
  std::size_t known = result.list.size();
  // An old content restored is an edit of its own, not the content a lost round read.
  bool restored = local && std::ranges::find(result.list, *local) != result.list.end();
  bool changed = local ? (!saved_hash || *local != *saved_hash) : saved_hash != nullptr;
  if (changed) {
    const Entry* same = local ? index.with_hash(key, *local) : nullptr;
    const Entry* unsaved = index.unsettled_entry(key);
    using Reach = AncestryIndex::Reach;
    const Reach reached = unsaved ? index.unsettled_reached(key) : Reach::Unknown;
    if (same) {
      append_new(result.list, history_of(*same));
    } else if (reached == Reach::Held) {
      // The folder held that entry's version before the file changed: it descends from it.
      append_new(result.list, history_of(*unsaved));
      if (!unsaved->deleted) append_new(result.list, unsaved->hash);
    } else if (unsaved && reached == Reach::Unknown &&
               !(saved_hash && !unsaved->deleted && unsaved->hash == *saved_hash) &&
               !(local && descends_from(*unsaved, *local))) {
      // The round that published this entry may or may not have written it before it
      // stopped, and the local content is not the one it started from: it may have been
      // made from either. No merge may rest on such a history. It claims the entry only
      // when the caller keeps the entry's content beside the file, so that whichever way
      // it was, nothing the entry held can be lost.
      result.uncertain = true;
      result.unsettled = unsaved;
      if (claim_unsettled || unsaved->deleted) {
        append_new(result.list, history_of(*unsaved));
        if (!unsaved->deleted) append_new(result.list, unsaved->hash);
      }
    }
    if (local) append_new(result.list, *local);
    if (!same && local && !restored && reached != Reach::Held) {
      for (const Entry* newer : index.newer_entries(key)) {
        bool repeated = !result.rebase_on.empty() && result.rebase_on.back()->hash == newer->hash;
        if (!newer->deleted && newer->hash != *local && !(saved_hash && newer->hash == *saved_hash) && !repeated)
          result.rebase_on.push_back(newer);
      }
    }
  }
  result.added.assign(result.list.begin() + static_cast<std::ptrdiff_t>(known), result.list.end());
  return result;
}

Entry unwritten_local_entry(const ContentHash& local, const History& history, const Entry* saved,
                            const std::string& device) {
  // The content stood earlier in its history when it is not the newest hash there.
  bool repeats = !history.empty() && history.back() != local && std::ranges::find(history, local) != history.end();
  History before = history;
  std::erase(before, local);
  before = cut_to_limit(std::move(before));
  std::optional<ContentHash> base;
  if (!before.empty()) {
    base = before.back();
    before.pop_back();
  }
  before = absorbed_list(std::move(before), local, repeats);
  return Entry{.hash = local,
               .base = std::move(base),
               .exec = saved && saved->exec,
               .lamport = saved ? saved->lamport : 0,
               .device = device,
               .absorbed = std::move(before)};
}

}  // namespace drel::sync
