#pragma once
// What a key's versions descend from, as this round knows it, and the base a merge of two of
// them may start from. It reads no content: every answer comes from the saved state, the scan
// and the manifests the round read.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_context.h"

namespace drel::sync::detail {

struct KeyLineage {
  RoundContext& round;

  // This device's entry of `key` from its last complete round; none for a key it never held.
  const Entry* saved(const std::string& key) const {
    auto it = round.state.files.find(key);
    return it == round.state.files.end() ? nullptr : &it->second;
  }

  // The saved version's content hash; none when it is a deletion or there is none.
  std::optional<ContentHash> base_hash(const std::string& key) const {
    const Entry* saved_entry = saved(key);
    if (!saved_entry || saved_entry->deleted) return std::nullopt;
    return saved_entry->hash;
  }

  // The hash the scan found for the local file; none when it is gone.
  const ContentHash* local_hash(const std::string& key) const {
    auto it = round.local_hashes.find(key);
    return it == round.local_hashes.end() ? nullptr : &it->second;
  }

  // The local file's history without side effects (for signing reads ahead, and for the
  // decisions that keep nothing beside the file).
  LocalHistory peek_ours(const std::string& key);

  // The saved entry's history and, when live, its hash: what this device's version of `key`
  // descends from (a deletion's line ends with the version it deleted).
  History saved_line(const std::string& key) const;

  // The live versions of `key` in this device's publications the round read (its newest, the
  // ones between that and the saved state, and versions it no longer remembers). A round that
  // lost its state may have written any of them to the folder, whatever the record reads there.
  History own_published(const std::string& key) const;

  // Whether another device's entry for `key` has content `hash` or descends from it (a
  // deletion included): a version of this device with that content is then not the first.
  bool named_before(const std::string& key, const ContentHash& hash) const;

  // This device's saved entry, or an entry of a manifest the round read, of `key` with `hash`.
  const Entry* entry_with(const std::string& key, const ContentHash& hash);

  // Whether `head` replaced the local bytes `local` knowingly, unseen by the local line (see
  // `replaced_unseen`), directly or through a version it was made from whose entry, as some
  // device took it in, lists those bytes.
  bool head_replaced_local(const std::string& key, const Entry& head, const ContentHash& local,
                           const History& local_line) const;

  // The base for merging `theirs` into a text of `key` whose history is `ours`.
  MergeBase base_for(const std::string& key, const History& ours, bool ours_uncertain, const Entry& theirs) {
    return base_for(ours, ours_uncertain, theirs, [&](const ContentHash& hash) { return entry_with(key, hash); });
  }

  // The same with the entries at hand given by `entry_of`. The lists alone name a base; one
  // that a version both lines hold was made from is older than where they part: in doubt.
  static MergeBase base_for(const History& ours, bool ours_uncertain, const Entry& theirs,
                            const std::function<const Entry*(const ContentHash&)>& entry_of) {
    MergeBase base = base_from_lists(ours, ours_uncertain, theirs);
    if (base.kind == MergeBase::Kind::Found && made_before_shared(base.hash, ours, lineage_through(theirs), entry_of))
      return {MergeBase::Kind::Uncertain, {}};
    return base;
  }

  // The base as the two lists tell it. When `theirs` holds the same bytes as an older version
  // of `ours`'s line, its hash there names that older version, not `theirs`; the versions
  // `theirs` was made from still tell where the two lines part.
  static MergeBase base_from_lists(const History& ours, bool ours_uncertain, const Entry& theirs) {
    if (ours_uncertain) return {MergeBase::Kind::Uncertain, {}};
    History line = lineage_through(theirs);
    MergeBase base = find_merge_base(ours, line);
    if (base.kind != MergeBase::Kind::Uncertain) return base;
    if (repeats_content(theirs)) {
      MergeBase before = find_merge_base(ours, history_of(theirs));
      if (before.kind == MergeBase::Kind::Found) return before;
    }
    return base_across_cut(ours, line).value_or(base);
  }

  // A list cut to its limit has dropped its oldest hashes, and a content that stood among
  // them and was written again came back near its end: it stands early in the other list and
  // late in this one, and the two orders cross. The newest version one list shares with the
  // other is a version both come from when the hashes the other lists after it are only such
  // contents: the cut list's few, fewer than the other reading gives.
  static std::optional<MergeBase> base_across_cut(const History& ours, const History& theirs) {
    auto holds = [](const History& list, const ContentHash& hash) {
      return std::ranges::find(list, hash) != list.end();
    };
    // The newest hash of `list` that `other` holds, and how many hashes `other` lists after it
    // that `list` holds too.
    auto newest_shared = [&](const History& list, const History& other) -> std::pair<ContentHash, std::size_t> {
      auto it = std::ranges::find_if(list.rbegin(), list.rend(), [&](const auto& hash) { return holds(other, hash); });
      if (it == list.rend()) return {{}, 0};
      auto at = std::ranges::find(other, *it);
      auto later = std::count_if(at + 1, other.end(), [&](const auto& hash) { return holds(list, hash); });
      return {*it, static_cast<std::size_t>(later)};
    };
    auto [from_ours, theirs_recurring] = newest_shared(ours, theirs);
    auto [from_theirs, ours_recurring] = newest_shared(theirs, ours);
    if (from_ours.empty() || from_theirs.empty()) return std::nullopt;
    if (theirs.size() >= kHistoryLimit && theirs_recurring < ours_recurring)
      return MergeBase{MergeBase::Kind::Found, from_ours};
    if (ours.size() >= kHistoryLimit && ours_recurring < theirs_recurring)
      return MergeBase{MergeBase::Kind::Found, from_theirs};
    return std::nullopt;
  }

  // The merge base a Merge plan will read, for signing reads ahead.
  std::optional<ContentHash> merge_base_hash(const PathPlan& plan);
};

}  // namespace drel::sync::detail
