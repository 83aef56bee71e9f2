#include "drel-sync/engine/multi_head_merge.h"

#include <algorithm>
#include <span>

#include "drel-sync/engine/baseless_merge.h"
#include "drel-sync/engine/lineage.h"
#include "drel-utils/sha256.h"

namespace drel::sync::detail {

SyncResult<void> MultiHeadMerge::merge(const PathPlan& plan) {
  const std::string& key = plan.path;
  LocalSide side = local_side(key);
  auto rebased = rebase.rebase_on_unsettled(key);
  if (!rebased) return std::unexpected(rebased.error());
  if (std::ranges::all_of(plan.heads, &Entry::deleted))
    return all_heads_deleted(key, plan.heads.front(), side, std::move(*rebased));
  LocalHistory history;
  if (*rebased) {
    history = (*rebased)->history;
  } else {
    auto ours_history = rebase.ours(key);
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

SyncResult<bool> MultiHeadMerge::merge_heads_over_deletions(const std::string& key, const std::vector<Entry>& heads,
                                                            const LocalSide& side, HeadsMerge& fold,
                                                            bool before_heads) {
  // A text whose history is in doubt, or beside which values are kept apart, is left whole.
  if (!is_mergeable_path(key) || !fold.kept_apart.empty() || fold.uncertain || !fold.set_aside.empty()) return true;
  std::vector<ContentHash> deleted_from;
  for (const Entry& head : heads) {
    if (head.deleted && head.base) deleted_from.push_back(*head.base);
  }
  if (!side.present() && side.saved_live) deleted_from.push_back(*lineage.base_hash(key));
  for (const ContentHash& version : deleted_from) {
    if (std::ranges::find(fold.lineage, version) == fold.lineage.end()) continue;
    auto left = bases.left_by_deletion(key, version, fold.text, &fold.deleted);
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

SyncResult<void> MultiHeadMerge::record_heads_deleted(const std::string& key, const std::vector<FetchedHead>& fetched,
                                                      const LocalSide& side) {
  History absorbed;
  for (const FetchedHead& head : fetched) append_new(absorbed, lineage_through(*head.entry));
  if (auto added =
          records.add(key, versions.new_own(key, ContentHash(), absorbed), {}, UploadSource::None, side.present());
      !added)
    return added;
  round.outcome.deleted_remote.push_back(key);
  return {};
}

MultiHeadMerge::LocalSide MultiHeadMerge::local_side(const std::string& key) const {
  std::optional<ContentHash> saved_hash = lineage.base_hash(key);
  LocalSide side;
  side.hash = lineage.local_hash(key);
  side.saved_live = saved_hash.has_value();
  side.unchanged = side.present() ? (saved_hash && *saved_hash == *side.hash) : !saved_hash;
  return side;
}

SyncResult<void> MultiHeadMerge::set_aside_replaced_local(const std::string& key,
                                                          const std::vector<FetchedHead>& fetched, LocalSide& side,
                                                          const History& local_line) {
  // A dictionary or settings file merges from the versions it shares with the heads instead.
  if (!side.present() || side.unchanged || is_mergeable_path(key)) return {};
  auto replaced = [&](const FetchedHead& head) {
    return lineage.head_replaced_local(key, *head.entry, *side.hash, local_line);
  };
  if (std::ranges::none_of(fetched, replaced)) return {};
  auto bytes = records.local(key);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};  // changed since the scan: the merge's own read finds it so
  auto copy = records.keep_copy(key, round.own, std::move(**bytes));
  if (!copy) return std::unexpected(copy.error());
  round.outcome.conflicts.push_back({key, {}, *copy});
  side.hash = nullptr;
  return {};
}

SyncResult<void> MultiHeadMerge::all_heads_deleted(const std::string& key, const Entry& newest, const LocalSide& side,
                                                   std::optional<LostRoundRebase::Rebased> rebased) {
  if (!side.present()) return {};
  // An untouched file follows the deletions; an edit outlives a deletion it did not know.
  if (side.unchanged) {
    if (auto added = records.add(key, versions.copy_of(newest, key), {}, UploadSource::None, true); !added)
      return added;
    round.outcome.deleted_local.push_back(key);
    return {};
  }
  if (auto added = rebase.add_own_local(key, std::move(rebased)); !added) return added;
  round.outcome.uploaded.push_back(key);
  return {};
}

SyncResult<std::vector<MultiHeadMerge::FetchedHead>> MultiHeadMerge::fetch_heads(const std::string& head_key,
                                                                                 const std::vector<Entry>& heads) {
  std::vector<FetchedHead> fetched;
  for (const Entry& head : heads) {
    if (head.deleted) continue;
    auto bytes = fetch_blob(round, head.hash);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    records.remember(head_key, **bytes);
    fetched.push_back({&head, std::move(**bytes)});
  }
  return fetched;
}

SyncResult<std::optional<MultiHeadMerge::HeadsMerge>> MultiHeadMerge::start_heads_merge(
    const std::string& key, const std::vector<Entry>& heads, std::vector<FetchedHead>& fetched, const LocalSide& side,
    const LocalHistory& history, std::optional<LostRoundRebase::Rebased>& rebased) {
  // Starting from a head is sound only when the local content is not a version of its
  // own: gone, or the saved version that some head (a deletion included) was made from. A
  // head that replaced the saved version knowingly retires it; keeping it in place would
  // bring it back and turn a concurrent edit into the copy.
  const Entry* saved_entry = lineage.saved(key);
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
    auto bytes = records.local(key);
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

SyncResult<void> MultiHeadMerge::fold_heads(const std::string& key, std::vector<FetchedHead>& fetched,
                                            HeadsMerge& fold) {
  for (FetchedHead& next : std::span(fetched).subspan(fold.from_head ? 1 : 0)) {
    const Entry& head = *next.entry;
    // Devices that reached the same content hold one version: nothing to merge, its line taken in.
    if (utils::sha256_hex(next.bytes) == utils::sha256_hex(fold.text)) {
      append_new(fold.lineage, lineage_through(head));
      continue;
    }
    auto base = bases.base_bytes(lineage.base_for(key, fold.lineage, fold.uncertain, head));
    if (!base) return std::unexpected(base.error());
    std::optional<MergeResult> merged;
    if (base->usable) {
      auto from_base =
          bases.merge_from_base(key, base->bytes, fold.lineage, fold.uncertain, head, fold.text, next.bytes);
      if (!from_base) return std::unexpected(from_base.error());
      merged = std::move(*from_base);
    }
    // A base no merge reads holds no values to start from (the version a line kept another
    // beside is such a one): merged as when no base can be trusted.
    if (!merged && (!base->usable || (base->bytes && !merge_reads(key, *base->bytes)))) {
      auto baseless = merge_with_no_trusted_base(key, next, fold);
      if (!baseless) return std::unexpected(baseless.error());
      merged = std::move(*baseless);
    }
    if (!merged) {
      fold.set_aside.emplace_back(head.device, std::move(next.bytes));
      fold.kept_apart.push_back(head.hash);
      if (merge_reads(key, fold.set_aside.back().second)) fold.read_apart.push_back(head.hash);
      continue;
    }
    fold.text = utils::to_bytes(merged->text);
    fold.notes.insert(fold.notes.end(), merged->conflicts.begin(), merged->conflicts.end());
    fold.merged_any = true;
    append_new(fold.lineage, lineage_through(head));
  }
  return {};
}

SyncResult<std::optional<MergeResult>> MultiHeadMerge::merge_with_no_trusted_base(const std::string& key,
                                                                                  const FetchedHead& next,
                                                                                  HeadsMerge& fold) {
  const Entry& head = *next.entry;
  auto stand_in = bases.known_base(key, fold.lineage, fold.uncertain, head, fold.text, next.bytes);
  if (!stand_in) return std::unexpected(stand_in.error());
  auto baseless = merge_without_base(key, fold.text, next.bytes, *stand_in);
  if (!baseless) return std::optional<MergeResult>{};
  // The head's values this text holds differently are kept beside (the copy is the report), as
  // for a head that can't be merged at all; the rest of the head is taken in.
  if (baseless->sets_aside) fold.set_aside.emplace_back(head.device, next.bytes);
  baseless->result.conflicts.clear();
  return std::optional<MergeResult>{std::move(baseless->result)};
}

SyncResult<void> MultiHeadMerge::record_heads_merge(const std::string& key, const std::vector<FetchedHead>& fetched,
                                                    const LocalSide& side, const History& local_added,
                                                    HeadsMerge fold) {
  const Entry& first = *fetched.front().entry;
  ContentHash hash = ContentHash::of(fold.text);
  bool write_needed = !side.present() || hash != *side.hash;
  std::optional<utils::Bytes> write;
  // Nothing was merged into the first head: this device adds nothing, so that version is
  // taken as a download takes it.
  if (!fold.merged_any && fold.kept_apart.empty() && hash == first.hash) {
    if (write_needed) write = std::move(fold.text);
    if (auto added = records.add(key, versions.version_taking(key, first), std::move(write)); !added) return added;
    round.outcome.downloaded.push_back(key);
    return {};
  }
  if (write_needed) write = std::move(fold.text);
  // Started from a head, the text holds nothing of the local file's own additions.
  History absorbed = fold.from_head ? History{} : local_added;
  for (const FetchedHead& head : fetched) {
    // A head kept beside is named, not taken in: the text holds none of the values of its line.
    // One no merge reads is named among the newest hashes; one that reads, before the line.
    if (std::ranges::find(fold.kept_apart, head.entry->hash) == fold.kept_apart.end())
      append_new(absorbed, lineage_through(*head.entry));
    else if (std::ranges::find(fold.read_apart, head.entry->hash) == fold.read_apart.end())
      absorbed = named_beside(std::move(absorbed), head.entry->hash);
  }
  Entry entry = versions.new_own(key, hash, absorbed);
  for (const ContentHash& read : fold.read_apart) entry.absorbed = named_before_line(std::move(entry.absorbed), read);
  auto source = write_needed ? UploadSource::Written : UploadSource::LocalFile;
  if (auto added = records.add(key, std::move(entry), std::move(write), source); !added) return added;
  (fold.merged_any ? round.outcome.merged : round.outcome.uploaded).push_back(key);
  if (!fold.notes.empty()) round.outcome.conflicts.push_back({key, std::move(fold.notes), {}});
  for (auto& [device, content] : fold.set_aside) {
    auto copy = records.keep_copy(key, device, std::move(content));
    if (!copy) return std::unexpected(copy.error());
    round.outcome.conflicts.push_back({key, {}, *copy});
  }
  return {};
}

}  // namespace drel::sync::detail
