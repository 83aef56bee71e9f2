// Phase two of the round: every plan becomes changes of file keys, local-only conflict
// copies and entries of the outcome. Nothing is written yet.
#include <algorithm>
#include <set>
#include <span>
#include <string_view>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/round_executor.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/merge/known_versions.h"
#include "drel-sync/merge/three_way.h"
#include "drel-utils/fill.h"
#include "drel-utils/sha256.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace detail {
namespace {

// Versions of each line read for a merge whose base is in doubt, beside the shared ones. The
// version that shows a value to be the older one can lie a few merges back: a merge lists its
// base after the versions it took in.
constexpr std::size_t kKnownPerLine = 6;
// Shared versions tried, newest first, for one whose content is at hand.
constexpr std::size_t kSharedTries = 4;

// Two versions of a settings file merged without a version both are known to come from:
// every row and key of either side is kept, and an item both hold with different values
// keeps the value of `kept` (the caller picks the side whose values the result must hold).
// `adds` tells whether `other` brought anything `kept` lacks, `sets_aside` whether some value
// of `other` is not in the result (a key both hold differently, or a dictionary row the merge
// decided for the other line): the caller then keeps `other` beside. None when the texts
// can't be merged.
struct BaselessMerge {
  MergeResult result;
  bool adds = false;
  bool sets_aside = false;
};

bool holds_every_line(std::string_view text, std::string_view lines) {
  std::set<std::string_view> held;
  for (std::string_view rest = text; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    held.insert(line);
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  for (std::string_view rest = lines; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (!held.contains(line)) return false;
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  return true;
}

// `stand_in` (see `base_from_known_versions`) holds the items where one side's value is
// known to be the older: the newer one is taken, and the older one is not set aside.
std::optional<BaselessMerge> merge_without_base(std::string_view path, const utils::Bytes& kept,
                                                const utils::Bytes& other,
                                                const std::optional<std::string>& stand_in = std::nullopt) {
  std::optional<utils::ByteView> base;
  if (stand_in) base = utils::as_bytes(*stand_in);
  auto merged = merge_three_way(path, base, kept, other);
  auto alone = merge_three_way(path, std::nullopt, kept, kept);
  if (!merged || !alone) return std::nullopt;
  bool adds = merged->text != alone->text;
  // A settings merge writes values anew, so only its conflicts tell; a dictionary keeps lines.
  bool sets_aside = !merged->conflicts.empty();
  if (path.ends_with(".dict.yaml") && !sets_aside) {
    std::string held = merged->text;
    if (stand_in) held += "\n" + *stand_in;
    sets_aside = !holds_every_line(held, utils::as_text(other));
  }
  return BaselessMerge{std::move(*merged), adds, sets_aside};
}

}  // namespace

SyncResult<std::optional<std::string>> Executor::known_base(const std::string& key, const History& ours,
                                                            bool ours_uncertain, const Entry& theirs,
                                                            const utils::Bytes& ours_text,
                                                            const utils::Bytes& theirs_text) {
  History line = lineage_through(theirs);
  History saved = saved_line(key);
  auto names = [](const History& list, const ContentHash& hash) { return std::ranges::find(list, hash) != list.end(); };
  std::vector<std::pair<ContentHash, utils::Bytes>> read;
  History tried;
  // Reads a version once; true when its text is at hand. A version that is not text (one a
  // round set aside unmerged) tells nothing of the values.
  auto at_hand = [&](const ContentHash& hash) -> SyncResult<bool> {
    if (names(tried, hash))
      return std::ranges::any_of(read, [&](const auto& version) { return version.first == hash; });
    tried.push_back(hash);
    auto bytes = version_content(hash, false);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes || !utils::is_valid_utf8(utils::as_text(**bytes))) return false;
    read.emplace_back(hash, std::move(**bytes));
    return true;
  };
  // A version the local text is known to descend from (its history may be in doubt).
  auto before_ours = [&](const ContentHash& hash) {
    return names(saved, hash) || (!ours_uncertain && names(ours, hash));
  };
  // The newest version each line shares with the other, and, where its content is gone
  // (collected, or never stored when a round published without writing the folder) or the
  // local history is in doubt, older shared ones down to one at hand that both are known to
  // descend from: such a version tells which side's value of an item is the older.
  auto newest_shared_of = [&](const History& list) -> SyncResult<void> {
    std::size_t tries = kSharedTries;
    for (auto it = list.rbegin(); it != list.rend() && tries > 0; ++it) {
      if (*it == theirs.hash || !names(line, *it) || !names(ours, *it)) continue;
      --tries;
      auto held = at_hand(*it);
      if (!held) return std::unexpected(held.error());
      if (*held && before_ours(*it)) break;
    }
    return {};
  };
  if (auto shared = newest_shared_of(line); !shared) return std::unexpected(shared.error());
  if (auto shared = newest_shared_of(ours); !shared) return std::unexpected(shared.error());
  if (auto b = base_hash(key)) {
    if (auto held = at_hand(*b); !held) return std::unexpected(held.error());
  }
  // A few older versions of either line stand in too: the newest not read yet.
  auto newest_of = [&](const History& list) -> SyncResult<void> {
    std::size_t count = kKnownPerLine;
    for (auto it = list.rbegin(); it != list.rend() && count > 0; ++it) {
      if (*it == theirs.hash || names(tried, *it)) continue;
      --count;
      if (auto held = at_hand(*it); !held) return std::unexpected(held.error());
    }
    return {};
  };
  if (auto older = newest_of(line); !older) return std::unexpected(older.error());
  if (auto older = newest_of(saved); !older) return std::unexpected(older.error());
  if (read.empty()) return std::optional<std::string>{};
  std::vector<KnownVersion> known;
  known.reserve(read.size());
  for (const auto& [hash, bytes] : read) known.push_back({utils::as_text(bytes), before_ours(hash), names(line, hash)});
  return base_from_known_versions(key, utils::as_text(ours_text), utils::as_text(theirs_text), known);
}

SyncResult<std::optional<MergeResult>> Executor::merge_from_base(const std::string& key,
                                                                 const std::optional<utils::Bytes>& base,
                                                                 const History& ours, bool ours_uncertain,
                                                                 const Entry& theirs, const utils::Bytes& ours_text,
                                                                 const utils::Bytes& theirs_text) {
  auto merged = merge_three_way(key, view_of(base), ours_text, theirs_text);
  // Reading older versions costs fetches: only for items the base alone could not settle.
  if (!merged || merged->both_changed == 0) return merged;
  auto older = known_base(key, ours, ours_uncertain, theirs, ours_text, theirs_text);
  if (!older) return std::unexpected(older.error());
  if (!*older) return merged;
  auto settled =
      merge_three_way(key, view_of(base), ours_text, theirs_text, BothChanged::HigherWeight, utils::as_bytes(**older));
  return settled ? settled : merged;
}

SyncResult<void> Executor::conflict_copy(const PathPlan& plan, utils::Bytes remote_bytes, const History& added) {
  const Entry& s = *plan.remote;
  auto copy = keep_copy(plan.path, s.device, std::move(remote_bytes));
  if (!copy) return std::unexpected(copy.error());
  History absorbed = added;
  append_new(absorbed, lineage_through(s));
  auto added_change =
      add(plan.path, new_own(plan.path, round.local_hashes.at(plan.path), absorbed), {}, UploadSource::LocalFile);
  if (!added_change) return added_change;
  round.outcome.uploaded.push_back(plan.path);
  round.outcome.conflicts.push_back({plan.path, {}, *copy});
  return {};
}

SyncResult<void> Executor::keep_unmerged_apart(const PathPlan& plan, utils::Bytes theirs, utils::Bytes mine,
                                               const LocalHistory& history) {
  const std::string& key = plan.path;
  const Entry& s = *plan.remote;
  const ContentHash& l = round.local_hashes.at(key);
  if (head_replaced_local(key, s, l, history.list))
    return take_theirs_keep_local(plan, std::move(theirs), std::move(mine), history.list);
  auto copy = keep_copy(key, s.device, std::move(theirs));
  if (!copy) return std::unexpected(copy.error());
  ContentHash hash = ContentHash::of(mine);
  Entry entry = new_own(key, hash, history.added);
  if (s.hash != hash) entry.absorbed = named_beside(entry.absorbed, s.hash);
  const bool same = hash == l;
  std::optional<utils::Bytes> write;
  if (!same) write = std::move(mine);
  auto added = add(key, std::move(entry), std::move(write), same ? UploadSource::LocalFile : UploadSource::Written);
  if (!added) return added;
  round.outcome.uploaded.push_back(key);
  round.outcome.conflicts.push_back({key, {}, *copy});
  return {};
}

SyncResult<void> Executor::take_theirs_keep_local(const PathPlan& plan, utils::Bytes remote_bytes,
                                                  std::optional<utils::Bytes> local_text, const History& local_list) {
  std::optional<std::string> copy;
  if (local_text) {
    auto kept = keep_copy(plan.path, round.own, std::move(*local_text));
    if (!kept) return std::unexpected(kept.error());
    copy = std::move(*kept);
  }
  Entry entry = version_taking(plan.path, *plan.remote);
  History all = entry.absorbed;
  append_new(all, local_list);
  if (entry.base) std::erase(all, *entry.base);
  bool repeats = std::ranges::find(all, entry.hash) != all.end();
  entry.absorbed = absorbed_list(std::move(all), entry.hash, repeats);
  if (auto added = add(plan.path, std::move(entry), std::move(remote_bytes)); !added) return added;
  round.outcome.downloaded.push_back(plan.path);
  if (copy) round.outcome.conflicts.push_back({plan.path, {}, *copy});
  return {};
}

SyncResult<void> Executor::download(const PathPlan& plan) {
  auto bytes = fetch_blob(round, plan.remote->hash);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing blob was warned about; the key waits rather than take a version it can't hold.
  if (!*bytes) return {};
  if (plan.concurrent_with_own) {
    // The local file holds this device's own published version, which the incoming one
    // does not know of: keep it beside the file.
    auto mine = local(plan.path);
    if (!mine) return std::unexpected(mine.error());
    if (!*mine) return {};
    auto copy = keep_copy(plan.path, round.own, std::move(**mine));
    if (!copy) return std::unexpected(copy.error());
    round.outcome.conflicts.push_back({plan.path, {}, *copy});
  }
  if (auto added = add(plan.path, version_taking(plan.path, *plan.remote), std::move(**bytes)); !added) return added;
  round.outcome.downloaded.push_back(plan.path);
  return {};
}

std::optional<ContentHash> Executor::merge_base_hash(const PathPlan& plan) {
  if (plan.remote->deleted) return plan.remote->base;
  if (!local_hash(plan.path)) return base_hash(plan.path);
  LocalHistory history = peek_ours(plan.path);
  MergeBase base = base_for(plan.path, history.list, history.uncertain, *plan.remote);
  if (base.kind != MergeBase::Kind::Found) return std::nullopt;
  return base.hash;
}

SyncResult<Executor::BaseBytes> Executor::base_bytes(const MergeBase& base) {
  if (base.kind == MergeBase::Kind::Uncertain) return BaseBytes{};
  if (base.kind == MergeBase::Kind::None) return BaseBytes{true, {}};
  auto content = version_content(base.hash, true);
  if (!content) return std::unexpected(content.error());
  if (*content) return BaseBytes{true, std::move(**content)};
  return BaseBytes{};
}

SyncResult<std::optional<utils::Bytes>> Executor::version_content(const ContentHash& hash, bool missing_is_news) {
  auto fetched = fetch_blob(round, hash, missing_is_news);
  if (!fetched || *fetched) return fetched;
  // Collected, or never stored by a round that died: this device may have held it.
  if (round.environment.base_cache) {
    if (auto kept = round.environment.base_cache->find(hash)) return std::optional<utils::Bytes>{std::move(*kept)};
  }
  return std::optional<utils::Bytes>{};
}

SyncResult<void> Executor::merge(const PathPlan& plan) {
  if (plan.remote->deleted) return merge_over_remote_deletion(plan);
  if (!local_hash(plan.path)) return merge_over_local_deletion(plan);
  const Entry& s = *plan.remote;
  auto theirs = fetch_blob(round, s.hash);
  if (!theirs) return std::unexpected(theirs.error());
  if (!*theirs) return {};
  remember(plan.path, **theirs);
  auto rebased = rebase_on_unsettled(plan.path);
  if (!rebased) return std::unexpected(rebased.error());
  LocalHistory history;
  utils::Bytes mine;
  if (*rebased) {
    history = std::move((*rebased)->history);
    mine = std::move((*rebased)->text);
  } else {
    auto ours_history = ours(plan.path);
    if (!ours_history) return std::unexpected(ours_history.error());
    history = std::move(*ours_history);
    auto local_bytes = local(plan.path);
    if (!local_bytes) return std::unexpected(local_bytes.error());
    if (!*local_bytes) return {};
    mine = std::move(**local_bytes);
  }
  auto base = base_bytes(base_for(plan.path, history.list, history.uncertain, s));
  if (!base) return std::unexpected(base.error());
  if (!base->usable) return merge_without_trusted_base(plan, std::move(**theirs), std::move(mine), history);
  auto from_base = merge_from_base(plan.path, base->bytes, history.list, history.uncertain, s, mine, **theirs);
  if (!from_base) return std::unexpected(from_base.error());
  auto& merged = *from_base;
  if (!merged) return keep_unmerged_apart(plan, std::move(**theirs), std::move(mine), history);
  utils::Bytes text = utils::to_bytes(merged->text);
  // A merge that changed nothing local is uploaded from the file itself: nothing to write back.
  bool same = ContentHash::of(text) == round.local_hashes.at(plan.path);
  History absorbed = history.added;
  append_new(absorbed, lineage_through(s));
  Entry entry = new_own(plan.path, ContentHash::of(text), absorbed);
  std::optional<utils::Bytes> write;
  if (!same) write = std::move(text);
  auto added =
      add(plan.path, std::move(entry), std::move(write), same ? UploadSource::LocalFile : UploadSource::Written);
  if (!added) return added;
  round.outcome.merged.push_back(plan.path);
  if (!merged->conflicts.empty()) round.outcome.conflicts.push_back({plan.path, std::move(merged->conflicts), {}});
  return {};
}

SyncResult<void> Executor::merge_over_local_deletion(const PathPlan& plan) {
  const Entry& s = *plan.remote;
  if (auto history = ours(plan.path); !history) return std::unexpected(history.error());
  auto theirs = fetch_blob(round, s.hash);
  if (!theirs) return std::unexpected(theirs.error());
  if (!*theirs) return {};
  auto left = left_by_deletion(plan.path, base_hash(plan.path), **theirs);
  if (!left) return std::unexpected(left.error());
  switch (left->kind) {
    case LeftByDeletion::Kind::Unmergeable: {
      // Without the deleted version's contents nothing tells the head's own changes apart: the
      // head takes the key whole, as for any file.
      if (auto added = add(plan.path, version_taking(plan.path, s), std::move(**theirs)); !added) return added;
      round.outcome.downloaded.push_back(plan.path);
      return {};
    }
    case LeftByDeletion::Kind::Nothing: {
      if (auto added = add(plan.path, deletion_retiring(plan.path, s)); !added) return added;
      round.outcome.deleted_remote.push_back(plan.path);
      return {};
    }
    case LeftByDeletion::Kind::Left: break;
  }
  utils::Bytes text = utils::to_bytes(left->text);
  Entry entry = new_own(plan.path, ContentHash::of(text), lineage_through(s));
  if (auto added = add(plan.path, std::move(entry), std::move(text), UploadSource::Written); !added) return added;
  round.outcome.merged.push_back(plan.path);
  return {};
}

SyncResult<void> Executor::merge_over_remote_deletion(const PathPlan& plan) {
  const Entry& deletion = *plan.remote;
  // A local history in doubt (a round that lost its state) claims no version to merge from.
  const LocalHistory history = peek_ours(plan.path);
  auto mine = local(plan.path);
  if (!mine) return std::unexpected(mine.error());
  if (!*mine) return {};
  SyncResult<LeftByDeletion> left = LeftByDeletion{};
  if (!history.uncertain && history.rebase_on.empty()) left = left_by_deletion(plan.path, deletion.base, **mine);
  if (!left) return std::unexpected(left.error());
  switch (left->kind) {
    case LeftByDeletion::Kind::Unmergeable: {
      // Nothing tells the local file's own changes apart: the whole of it outlives the deletion.
      auto rebased = rebase_on_unsettled(plan.path);
      if (!rebased) return std::unexpected(rebased.error());
      if (auto added = add_own_local(plan.path, std::move(*rebased)); !added) return added;
      round.outcome.uploaded.push_back(plan.path);
      return {};
    }
    case LeftByDeletion::Kind::Nothing: {
      if (auto added = add(plan.path, copy_of(deletion, plan.path), {}, UploadSource::None, true); !added) return added;
      round.outcome.deleted_local.push_back(plan.path);
      return {};
    }
    case LeftByDeletion::Kind::Left: break;
  }
  if (auto added = add_joined(plan.path, utils::to_bytes(left->text), history.added, std::nullopt); !added)
    return added;
  round.outcome.merged.push_back(plan.path);
  return {};
}

SyncResult<LeftByDeletion> Executor::left_by_deletion(const std::string& key,
                                                      const std::optional<ContentHash>& deleted_from,
                                                      const utils::Bytes& live, DeletedContents* read) {
  if (!deleted_from) return LeftByDeletion{};
  DeletedContents once;
  DeletedContents& contents = read ? *read : once;
  auto kept = std::ranges::find(contents, *deleted_from, &DeletedContents::value_type::first);
  if (kept == contents.end()) {
    auto base = version_content(*deleted_from, true);
    if (!base) return std::unexpected(base.error());
    kept = contents.emplace(contents.end(), *deleted_from, std::move(*base));
  }
  if (!kept->second) return LeftByDeletion{};
  return merge_over_deletion(key, *kept->second, live);
}

SyncResult<void> Executor::join_unsettled(const std::string& key, const LocalHistory& history, utils::Bytes published,
                                          utils::Bytes mine) {
  const Entry& unsettled = *history.unsettled;
  auto stand_in = known_base(key, history.list, history.uncertain, unsettled, mine, published);
  if (!stand_in) return std::unexpected(stand_in.error());
  auto merged = merge_without_base(key, published, mine, *stand_in);
  if (!merged || !merged->adds) {
    // Nothing of the file's own to carry: that version takes the key as it was published (its
    // round's batch completed), the file kept beside it.
    auto copy = keep_copy(key, round.own, std::move(mine));
    if (!copy) return std::unexpected(copy.error());
    round.outcome.conflicts.push_back({key, {}, *copy});
    return add(key, unsettled, std::move(published));
  }
  History absorbed = history.added;
  append_new(absorbed, lineage_through(unsettled));
  std::optional<utils::Bytes> aside;
  if (merged->sets_aside) aside = std::move(mine);
  return add_joined(key, utils::to_bytes(merged->result.text), absorbed, std::move(aside));
}

SyncResult<void> Executor::add_joined(const std::string& key, utils::Bytes text, const History& absorbed,
                                      std::optional<utils::Bytes> aside) {
  ContentHash hash = ContentHash::of(text);
  bool same = hash == round.local_hashes.at(key);
  std::optional<utils::Bytes> write;
  if (!same) write = std::move(text);
  auto added =
      add(key, new_own(key, hash, absorbed), std::move(write), same ? UploadSource::LocalFile : UploadSource::Written);
  if (!added || !aside) return added;
  auto copy = keep_copy(key, round.own, std::move(*aside));
  if (!copy) return std::unexpected(copy.error());
  // The copy is the report: it holds the values the file does not.
  round.outcome.conflicts.push_back({key, {}, *copy});
  return {};
}

SyncResult<void> Executor::merge_without_trusted_base(const PathPlan& plan, utils::Bytes theirs, utils::Bytes mine,
                                                      const LocalHistory& history) {
  // The result claims the remote history, so it must hold the remote values.
  auto stand_in = known_base(plan.path, history.list, history.uncertain, *plan.remote, mine, theirs);
  if (!stand_in) return std::unexpected(stand_in.error());
  auto merged = merge_without_base(plan.path, theirs, mine, *stand_in);
  if (!merged) return keep_unmerged_apart(plan, std::move(theirs), std::move(mine), history);
  bool conflicts = merged->sets_aside;
  if (!merged->adds) {
    // The local file holds nothing the remote version lacks: that version takes the key,
    // the local file kept beside only for the values the two hold differently.
    std::optional<utils::Bytes> aside;
    if (conflicts) aside = std::move(mine);
    return take_theirs_keep_local(plan, std::move(theirs), std::move(aside), history.list);
  }
  History absorbed = history.added;
  append_new(absorbed, lineage_through(*plan.remote));
  std::optional<utils::Bytes> aside;
  if (conflicts) aside = std::move(mine);
  auto added = add_joined(plan.path, utils::to_bytes(merged->result.text), absorbed, std::move(aside));
  if (!added) return added;
  round.outcome.merged.push_back(plan.path);
  return {};
}

SyncResult<void> Executor::multi_head(const PathPlan& plan) {
  const std::string& key = plan.path;
  LocalSide side = local_side(key);
  auto rebased = rebase_on_unsettled(key);
  if (!rebased) return std::unexpected(rebased.error());
  if (std::ranges::all_of(plan.heads, &Entry::deleted))
    return all_heads_deleted(key, plan.heads.front(), side, std::move(*rebased));
  LocalHistory history;
  if (*rebased) {
    history = (*rebased)->history;
  } else {
    auto ours_history = ours(key);
    if (!ours_history) return std::unexpected(ours_history.error());
    history = std::move(*ours_history);
  }
  auto fetched = fetch_heads(key, plan.heads);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->empty()) return {};
  if (!*rebased) {
    if (auto aside = set_aside_replaced_local(key, *fetched, side, history.list); !aside) return aside;
  }
  auto fold = start_heads_merge(key, plan.heads, *fetched, side, history, *rebased);
  if (!fold) return std::unexpected(fold.error());
  if (!*fold) return {};
  // The deletions the local file descends from go first: a head that shares no version with it
  // then merges with what they left, not with values they retired.
  if (!(*fold)->from_head) {
    if (auto before = merge_heads_over_deletions(key, plan.heads, side, **fold, true); !before)
      return std::unexpected(before.error());
  }
  if (auto folded = fold_heads(key, *fetched, **fold); !folded) return folded;
  auto left = merge_heads_over_deletions(key, plan.heads, side, **fold, false);
  if (!left) return std::unexpected(left.error());
  if (!*left) return record_heads_deleted(key, *fetched, side);
  return record_heads_merge(key, *fetched, side, history.added, std::move(**fold));
}

SyncResult<bool> Executor::merge_heads_over_deletions(const std::string& key, const std::vector<Entry>& heads,
                                                      const LocalSide& side, HeadsMerge& fold, bool before_heads) {
  // A text whose history is in doubt, or beside which values are kept apart, is left whole.
  if (!is_mergeable_path(key) || fold.unmergeable || fold.uncertain || !fold.set_aside.empty()) return true;
  std::vector<ContentHash> deleted_from;
  for (const Entry& head : heads) {
    if (head.deleted && head.base) deleted_from.push_back(*head.base);
  }
  if (!side.present() && side.saved_live) deleted_from.push_back(*base_hash(key));
  for (const ContentHash& version : deleted_from) {
    if (std::ranges::find(fold.lineage, version) == fold.lineage.end()) continue;
    auto left = left_by_deletion(key, version, fold.text, &fold.deleted);
    if (!left) return std::unexpected(left.error());
    // Before the heads, a text with nothing left still takes them in.
    if (left->kind == LeftByDeletion::Kind::Nothing && !before_heads) return false;
    if (left->kind != LeftByDeletion::Kind::Unmergeable && utils::to_bytes(left->text) != fold.text) {
      fold.text = utils::to_bytes(left->text);
      fold.merged_any = true;
    }
  }
  return true;
}

SyncResult<void> Executor::record_heads_deleted(const std::string& key, const std::vector<FetchedHead>& fetched,
                                                const LocalSide& side) {
  History absorbed;
  for (const FetchedHead& head : fetched) append_new(absorbed, lineage_through(*head.entry));
  if (auto added = add(key, new_own(key, ContentHash(), absorbed), {}, UploadSource::None, side.present()); !added)
    return added;
  round.outcome.deleted_remote.push_back(key);
  return {};
}

Executor::LocalSide Executor::local_side(const std::string& key) const {
  std::optional<ContentHash> saved_hash = base_hash(key);
  LocalSide side;
  side.hash = local_hash(key);
  side.saved_live = saved_hash.has_value();
  side.unchanged = side.present() ? (saved_hash && *saved_hash == *side.hash) : !saved_hash;
  return side;
}

SyncResult<void> Executor::set_aside_replaced_local(const std::string& key, const std::vector<FetchedHead>& fetched,
                                                    LocalSide& side, const History& local_line) {
  // A dictionary or settings file merges from the versions it shares with the heads instead.
  if (!side.present() || side.unchanged || is_mergeable_path(key)) return {};
  auto replaced = [&](const FetchedHead& head) {
    return head_replaced_local(key, *head.entry, *side.hash, local_line);
  };
  if (std::ranges::none_of(fetched, replaced)) return {};
  auto bytes = local(key);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};  // changed since the scan: the merge's own read finds it so
  auto copy = keep_copy(key, round.own, std::move(**bytes));
  if (!copy) return std::unexpected(copy.error());
  round.outcome.conflicts.push_back({key, {}, *copy});
  side.hash = nullptr;
  return {};
}

SyncResult<void> Executor::all_heads_deleted(const std::string& key, const Entry& newest, const LocalSide& side,
                                             std::optional<Rebased> rebased) {
  if (!side.present()) return {};
  // An untouched file follows the deletions; an edit outlives a deletion it did not know.
  if (side.unchanged) {
    if (auto added = add(key, copy_of(newest, key), {}, UploadSource::None, true); !added) return added;
    round.outcome.deleted_local.push_back(key);
    return {};
  }
  if (auto added = add_own_local(key, std::move(rebased)); !added) return added;
  round.outcome.uploaded.push_back(key);
  return {};
}

SyncResult<std::vector<Executor::FetchedHead>> Executor::fetch_heads(const std::string& head_key,
                                                                     const std::vector<Entry>& heads) {
  std::vector<FetchedHead> fetched;
  for (const Entry& head : heads) {
    if (head.deleted) continue;
    auto bytes = fetch_blob(round, head.hash);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    remember(head_key, **bytes);
    fetched.push_back({&head, std::move(**bytes)});
  }
  return fetched;
}

SyncResult<std::optional<Executor::HeadsMerge>> Executor::start_heads_merge(
    const std::string& key, const std::vector<Entry>& heads, std::vector<FetchedHead>& fetched, const LocalSide& side,
    const LocalHistory& history, std::optional<Rebased>& rebased) {
  // Starting from a head is sound only when the local content is not a version of its
  // own: gone, or the saved version that some head (a deletion included) was made from. A
  // head that replaced the saved version knowingly retires it; keeping it in place would
  // bring it back and turn a concurrent edit into the copy.
  const Entry* saved_entry = saved(key);
  auto knows_saved = [&](const Entry& head) { return side.saved_live && made_from(head, *saved_entry); };
  HeadsMerge fold;
  fold.uncertain = history.uncertain;
  fold.from_head = !side.present() || (side.unchanged && std::ranges::any_of(heads, knows_saved));
  if (!fold.from_head) {
    fold.lineage = history.list;
    if (rebased) {
      fold.text = std::move(rebased->text);
      return fold;
    }
    auto bytes = local(key);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    fold.text = std::move(**bytes);
    return fold;
  }
  // Start from a head made from the saved version when there is one: the others merge
  // into it from the versions they share.
  auto first = std::ranges::find_if(fetched, [&](const FetchedHead& head) { return knows_saved(*head.entry); });
  if (first != fetched.end()) std::rotate(fetched.begin(), first, first + 1);
  const Entry& start = *fetched.front().entry;
  fold.text = fetched.front().bytes;
  if (side.present() && knows_saved(start))
    fold.lineage = history.list;
  else
    fold.uncertain = false;  // the text is the head's alone
  append_new(fold.lineage, lineage_through(start));
  return fold;
}

SyncResult<void> Executor::fold_heads(const std::string& key, std::vector<FetchedHead>& fetched, HeadsMerge& fold) {
  for (FetchedHead& next : std::span(fetched).subspan(fold.from_head ? 1 : 0)) {
    const Entry& head = *next.entry;
    // Devices that reached the same content hold one version: nothing to merge, its line taken in.
    if (utils::sha256_hex(next.bytes) == utils::sha256_hex(fold.text)) {
      append_new(fold.lineage, lineage_through(head));
      continue;
    }
    auto base = base_bytes(base_for(key, fold.lineage, fold.uncertain, head));
    if (!base) return std::unexpected(base.error());
    std::optional<MergeResult> merged;
    if (base->usable) {
      auto from_base = merge_from_base(key, base->bytes, fold.lineage, fold.uncertain, head, fold.text, next.bytes);
      if (!from_base) return std::unexpected(from_base.error());
      merged = std::move(*from_base);
    } else if (auto stand_in = known_base(key, fold.lineage, fold.uncertain, head, fold.text, next.bytes); !stand_in) {
      return std::unexpected(stand_in.error());
    } else if (auto baseless = merge_without_base(key, fold.text, next.bytes, *stand_in)) {
      // The head's values this text holds differently are kept beside (the copy is the
      // report), as for a head that can't be merged at all; the rest of the head is taken in.
      if (baseless->sets_aside) fold.set_aside.emplace_back(head.device, next.bytes);
      merged = std::move(baseless->result);
      merged->conflicts.clear();
    }
    if (!merged) {
      fold.set_aside.emplace_back(head.device, std::move(next.bytes));
      fold.unmergeable = true;
      continue;
    }
    fold.text = utils::to_bytes(merged->text);
    fold.notes.insert(fold.notes.end(), merged->conflicts.begin(), merged->conflicts.end());
    fold.merged_any = true;
    append_new(fold.lineage, lineage_through(head));
  }
  return {};
}

SyncResult<void> Executor::record_heads_merge(const std::string& key, const std::vector<FetchedHead>& fetched,
                                              const LocalSide& side, const History& local_added, HeadsMerge fold) {
  const Entry& first = *fetched.front().entry;
  ContentHash hash = ContentHash::of(fold.text);
  bool write_needed = !side.present() || hash != *side.hash;
  std::optional<utils::Bytes> write;
  // Nothing was merged into the first head: this device adds nothing, so that version is
  // taken as a download takes it.
  if (!fold.merged_any && !fold.unmergeable && hash == first.hash) {
    if (write_needed) write = std::move(fold.text);
    if (auto added = add(key, version_taking(key, first), std::move(write)); !added) return added;
    round.outcome.downloaded.push_back(key);
    return {};
  }
  if (write_needed) write = std::move(fold.text);
  // Started from a head, the text holds nothing of the local file's own additions.
  History absorbed = fold.from_head ? History{} : local_added;
  for (const FetchedHead& head : fetched) append_new(absorbed, lineage_through(*head.entry));
  Entry entry = new_own(key, hash, absorbed);
  auto source = write_needed ? UploadSource::Written : UploadSource::LocalFile;
  if (auto added = add(key, std::move(entry), std::move(write), source); !added) return added;
  (fold.merged_any ? round.outcome.merged : round.outcome.uploaded).push_back(key);
  if (!fold.notes.empty()) round.outcome.conflicts.push_back({key, std::move(fold.notes), {}});
  for (auto& [device, content] : fold.set_aside) {
    auto copy = keep_copy(key, device, std::move(content));
    if (!copy) return std::unexpected(copy.error());
    round.outcome.conflicts.push_back({key, {}, *copy});
  }
  return {};
}

SyncResult<void> Executor::execute(const PathPlan& plan) {
  const std::string& key = plan.path;
  switch (plan.action) {
    case PathAction::Upload: {
      // The file is read when its content is stored, one at a time.
      auto rebased = rebase_on_unsettled(key);
      if (!rebased) return std::unexpected(rebased.error());
      if (auto added = add_own_local(key, std::move(*rebased)); !added) return added;
      round.outcome.uploaded.push_back(key);
      return {};
    }
    case PathAction::PublishDelete: {
      if (auto history = ours(key); !history) return std::unexpected(history.error());
      Entry deletion = plan.remote ? deletion_retiring(key, *plan.remote) : new_own(key, ContentHash());
      if (auto added = add(key, std::move(deletion)); !added) return added;
      round.outcome.deleted_remote.push_back(key);
      return {};
    }
    case PathAction::Download: return download(plan);
    case PathAction::DeleteLocal:
      if (auto added = add(key, copy_of(*plan.remote, key), {}, UploadSource::None, true); !added) return added;
      round.outcome.deleted_local.push_back(key);
      return {};
    case PathAction::Adopt:
      // The folder holds the version already (put there by hand, or by a round that lost its
      // state).
      if (older_edit_over_deletion(*plan.remote, key) && is_mergeable_path(key))
        return add(key, version_taking(key, *plan.remote));
      return add(key, copy_of(*plan.remote, key, true));
    case PathAction::Merge: return merge(plan);
    case PathAction::MultiHead: return multi_head(plan);
    case PathAction::ConflictCopy: {
      auto bytes = fetch_blob(round, plan.remote->hash);
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) return {};
      auto history = ours(key);
      if (!history) return std::unexpected(history.error());
      auto mine = local(key);
      if (!mine) return std::unexpected(mine.error());
      if (!*mine) return {};
      // The local bytes are a version the head replaced knowingly (a rename or restore of an
      // older file, made here without the head): the head's newer value keeps the key, and
      // this device's edit goes beside it, so an old value never wins over its replacement.
      if (head_replaced_local(key, *plan.remote, round.local_hashes.at(key), history->list))
        return take_theirs_keep_local(plan, std::move(**bytes), std::move(**mine), history->list);
      return conflict_copy(plan, std::move(**bytes), history->added);
    }
  }
  return {};
}

}  // namespace detail

namespace {

// Blob keys each plan will read, in plan order, each key once; marks[i] counts the keys
// scheduled up to and including plan i. A merge of several heads finds its bases as it
// goes; a base not scheduled here is signed when it is read.
void blob_schedule(RoundContext& round, std::vector<std::string>& keys, std::vector<std::size_t>& marks) {
  std::set<std::string> seen;
  auto schedule = [&](const std::optional<ContentHash>& hash) {
    if (!hash) return;
    std::string key = blob_key(object_name(round.files_key, *hash));
    if (seen.insert(key).second) keys.push_back(std::move(key));
  };
  detail::Executor view{round};
  for (const PathPlan& plan : round.plans) {
    switch (plan.action) {
      case PathAction::Download:
      case PathAction::ConflictCopy: schedule(plan.remote->hash); break;
      case PathAction::Merge:
        if (!plan.remote->deleted) schedule(plan.remote->hash);
        schedule(view.merge_base_hash(plan));
        break;
      case PathAction::MultiHead:
        if (std::ranges::all_of(plan.heads, &Entry::deleted)) break;
        for (const Entry& head : plan.heads) {
          if (!head.deleted) schedule(head.hash);
        }
        schedule(view.base_hash(plan.path));
        break;
      default: break;
    }
    marks.push_back(keys.size());
  }
}

SyncResult<void> presign_gets(RoundContext& round, std::span<const std::string> keys) {
  std::vector<PlannedTransfer> batch;
  for (const std::string& key : keys) batch.push_back({PlannedTransfer::Kind::Get, key, {}});
  if (auto signed_ = round.backend.presign(batch); !signed_) return std::unexpected(SyncError::from(signed_.error()));
  round.presigned.insert(keys.begin(), keys.end());
  return {};
}

}  // namespace

const Manifest* RoundContext::own_publication() {
  if (own_opened) {
    auto manifest = read_opened_manifest(*own_opened, own, state.gen);
    if (manifest)
      own_newest = std::move(*manifest);
    else
      warn(utils::fill(round_text::kOwnManifestUnreadable, state.gen, log_text(manifest.error())));
    own_opened.reset();
  }
  return own_newest ? &*own_newest : nullptr;
}

const AncestryIndex& RoundContext::ancestry_index() {
  if (!ancestry) ancestry.emplace(manifests, own_publication(), own_unsaved, own_newer, own_between, batch_reach);
  return *ancestry;
}

SyncResult<std::optional<utils::Bytes>> read_local_as_scanned(RoundContext& round, const std::string& key) {
  auto path = round.keys->path_of(key);
  auto scanned = round.local_hashes.find(key);
  if (!path || scanned == round.local_hashes.end()) return std::optional<utils::Bytes>{};
  auto bytes = round.store.read_file(*path);
  if (!bytes) return std::unexpected(SyncError::local(bytes.error()));
  if (!*bytes || ContentHash::of(**bytes) != scanned->second) return std::optional<utils::Bytes>{};
  return std::move(*bytes);
}

SyncResult<std::optional<utils::Bytes>> fetch_blob(RoundContext& round, const ContentHash& hash, bool missing_is_news) {
  std::string name = object_name(round.files_key, hash);
  std::string key = blob_key(name);
  if (round.backend.wants_presign() && !round.presigned.contains(key)) {
    if (auto signed_ = presign_gets(round, std::span(&key, 1)); !signed_) return std::unexpected(signed_.error());
  }
  auto got = round.backend.get(key);
  if (!got) return std::unexpected(SyncError::from(got.error()));
  if (!*got) {
    if (missing_is_news) round.warn(utils::fill(round_text::kBlobMissing, name));
    return std::optional<utils::Bytes>{};
  }
  auto opened = open_blob(round.files_key, name, **got);
  if (!opened && opened.error().kind == CryptoError::Kind::NewerVersion) {
    return std::unexpected(SyncError::from(opened.error()));
  }
  if (!opened || ContentHash::of(*opened) != hash) {
    if (missing_is_news) round.warn(utils::fill(round_text::kBlobDamaged, name));
    return std::optional<utils::Bytes>{};
  }
  return std::optional<utils::Bytes>(std::move(*opened));
}

SyncResult<void> execute_plans(RoundContext& round) {
  std::vector<std::string> schedule;
  std::vector<std::size_t> marks;
  bool presign = round.backend.wants_presign();
  if (presign) blob_schedule(round, schedule, marks);
  std::size_t signed_up_to = 0;
  // Bounded before this round adds to it, by the saved state: a round that dies keeps that
  // state, so what it names must stay.
  if (round.environment.base_cache && !round.plans.empty()) round.environment.base_cache->prune(round.state.files);
  detail::Executor executor{round};
  round.changes.reserve(round.changes.size() + round.plans.size());
  for (std::size_t i = 0; i < round.plans.size(); ++i) {
    // When a plan needs a key not signed yet, the next hundred scheduled keys are signed in one
    // request: signing only up to this plan's keys would cost a request per download.
    while (presign && signed_up_to < marks[i]) {
      std::size_t end = std::min(schedule.size(), signed_up_to + kPresignBatch);
      auto batch = std::span(schedule).subspan(signed_up_to, end - signed_up_to);
      if (auto signed_ = presign_gets(round, batch); !signed_) return signed_;
      signed_up_to = end;
    }
    if (auto done = executor.execute(round.plans[i]); !done) return done;
  }
  return {};
}

}  // namespace drel::sync
