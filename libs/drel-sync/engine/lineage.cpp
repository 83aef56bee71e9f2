/*
 * Keeps the flat ancestor lists of file versions and answers questions of descent from them.
 * Entries are flattened oldest first, and `find_merge_base` compares two such lists from their
 * newest ends. Order therefore carries meaning: a hash that is already listed keeps its place when
 * added again, and cutting drops the oldest. A full list may have lost ancestors, so finding
 * nothing shared in it proves nothing.
 */
#include "drel-sync/engine/lineage.h"

#include <algorithm>

namespace drel::sync {
namespace {

bool holds(const History& list, const ContentHash& hash) { return std::ranges::find(list, hash) != list.end(); }

// The last hash of `list` that `other` holds.
std::optional<ContentHash> last_shared(const History& list, const History& other) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (holds(other, *it)) return *it;
  }
  return std::nullopt;
}

}  // namespace

History history_of(const Entry& entry) {
  History history;
  append_new(history, entry.absorbed);
  if (entry.base) append_new(history, *entry.base);
  // Removes the repeat mark: hash x with base x1 and absorbed {x1, x} gives {x1}.
  if (!entry.hash.empty()) std::erase(history, entry.hash);
  return history;
}

History lineage_through(const Entry& entry) {
  History list = history_of(entry);
  append_new(list, entry.hash);
  return list;
}

bool repeats_content(const Entry& entry) { return !entry.hash.empty() && holds(entry.absorbed, entry.hash); }

History absorbed_list(History list, const ContentHash& hash, bool repeats) {
  // The own hash goes before the cut, so that it takes no place from an ancestor.
  std::erase(list, hash);
  list = cut_to_limit(std::move(list));
  if (repeats && !hash.empty()) {
    // Makes room for the mark: 64 hashes become 63 plus the mark, still within the limit.
    if (list.size() == kHistoryLimit) list.erase(list.begin());
    list.push_back(hash);
  }
  return list;
}

bool made_from(const Entry& version, const Entry& ancestor) {
  if (ancestor.hash.empty() || version.hash == ancestor.hash) return false;
  bool names = (version.base && *version.base == ancestor.hash) || holds(version.absorbed, ancestor.hash);
  if (!names || !repeats_content(ancestor)) return names;
  // For x restored after x1, `before` ends with x1. A version naming only x may come from the
  // first x and fails; one that also names x1 passes.
  History before = history_of(ancestor);
  return !before.empty() &&
         (holds(version.absorbed, before.back()) || (version.base && *version.base == before.back()));
}

History named_beside(History absorbed, const ContentHash& hash) {
  append_new(absorbed, hash);
  return cut_to_limit(std::move(absorbed));
}

History named_before_line(History absorbed, const ContentHash& hash) {
  if (hash.empty() || holds(absorbed, hash)) return absorbed;
  if (absorbed.size() >= kHistoryLimit) absorbed.erase(absorbed.begin());
  absorbed.insert(absorbed.begin(), hash);
  return absorbed;
}

void append_new(History& list, const ContentHash& hash) {
  if (!hash.empty() && !holds(list, hash)) list.push_back(hash);
}

void append_new(History& list, const History& more) {
  for (const ContentHash& hash : more) append_new(list, hash);
}

History cut_to_limit(History list) {
  if (list.size() > kHistoryLimit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
  return list;
}

bool descends_from(const Entry& entry, const ContentHash& hash) {
  if (hash.empty()) return false;
  return entry.hash == hash || (entry.base && *entry.base == hash) || holds(entry.absorbed, hash);
}

bool replaced_unseen(const Entry& head, const ContentHash& local, const History& local_line) {
  return !head.deleted && head.hash != local && descends_from(head, local) && !holds(local_line, head.hash);
}

bool may_stand_in_for(const Entry& version, const History& line) {
  if (line.empty() || descends_from(version, line.back())) return true;
  History own = lineage_through(version);
  // Checked before the search below, whose empty result counts only for lists that were not cut.
  if (own.size() >= kHistoryLimit || line.size() >= kHistoryLimit) return false;
  return std::ranges::none_of(line, [&](const ContentHash& hash) { return holds(own, hash); });
}

bool made_before_shared(const ContentHash& base, const History& ours, const History& theirs,
                        const std::function<const Entry*(const ContentHash&)>& entry_of) {
  return std::ranges::any_of(ours, [&](const ContentHash& shared) {
    // The base itself is skipped, since `descends_from` also accepts an entry's own hash and would
    // count it as made from itself.
    if (shared == base || !holds(theirs, shared)) return false;
    const Entry* entry = entry_of(shared);
    return entry != nullptr && entry->hash == shared && descends_from(*entry, base);
  });
}

MergeBase find_merge_base(const History& ours, const History& theirs) {
  auto shared_in_theirs = last_shared(theirs, ours);
  auto shared_in_ours = last_shared(ours, theirs);
  if (!shared_in_theirs) {
    bool maybe_cut = ours.size() >= kHistoryLimit || theirs.size() >= kHistoryLimit;
    return {maybe_cut ? MergeBase::Kind::Uncertain : MergeBase::Kind::None, {}};
  }
  // Sharing is mutual, so both are set here. For ours {a, b, mine} and theirs {b, a, theirs}, the
  // last shared hash is a in theirs but b in ours: the orders cross and neither is trusted.
  if (*shared_in_theirs != *shared_in_ours) return {MergeBase::Kind::Uncertain, {}};
  return {MergeBase::Kind::Found, *shared_in_theirs};
}

}  // namespace drel::sync
