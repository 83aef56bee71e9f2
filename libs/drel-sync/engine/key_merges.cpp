/*
 * Settles a key whose remote version meets a local file that changed too. `merge` first splits off
 * deletions, then looks for a shared base; without a usable one it merges without a base, and
 * where no merge reads the contents it leaves two versions side by side. An outcome is noted in
 * `round.outcome` only after the key's entry was added, so a failed step reports nothing as done.
 * Byte buffers are moved along these paths, so what is needed from one (its hash, whether it
 * reads) is taken before it is given away.
 */
#include "drel-sync/engine/key_merges.h"

#include <algorithm>

#include "drel-sync/engine/baseless_merge.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/merge/three_way.h"

namespace drel::sync::detail {

SyncResult<void> KeyMerges::merge(const PathPlan& plan) {
  // `plan.remote` must be set, as it is read unchecked. The remote deletion is tested first: a key
  // deleted on both sides goes there, not to `merge_over_local_deletion`, which fetches the head's
  // contents.
  if (plan.remote->deleted) return merge_over_remote_deletion(plan);
  if (!lineage.local_hash(plan.path)) return merge_over_local_deletion(plan);
  const Entry& remote = *plan.remote;
  auto theirs = fetch_blob(round, remote.hash);
  if (!theirs) return std::unexpected(theirs.error());
  // No bytes and no error ends the key quietly: no entry is added and no outcome noted.
  if (!*theirs) return {};
  records.remember(plan.path, **theirs);
  auto rebased = rebase.rebase_on_unsettled(plan.path);
  if (!rebased) return std::unexpected(rebased.error());
  LocalHistory history;
  utils::Bytes mine;
  // A rebased result supplies both history and text, so that the two describe the same content.
  // `mine` may then differ from the file on disk, which is why later steps compare hashes with
  // `round.local_hashes` before choosing what to write.
  if (*rebased) {
    history = std::move((*rebased)->history);
    mine = std::move((*rebased)->text);
  } else {
    auto ours_history = rebase.ours(plan.path);
    if (!ours_history) return std::unexpected(ours_history.error());
    history = std::move(*ours_history);
    auto local_bytes = records.local(plan.path);
    if (!local_bytes) return std::unexpected(local_bytes.error());
    if (!*local_bytes) return {};
    mine = std::move(**local_bytes);
  }
  auto base = bases.base_bytes(lineage.base_for(plan.path, history.list, history.uncertain, remote));
  if (!base) return std::unexpected(base.error());
  if (!base->usable) return merge_without_trusted_base(plan, std::move(**theirs), std::move(mine), history);
  auto from_base =
      bases.merge_from_base(plan.path, base->bytes, history.list, history.uncertain, remote, mine, **theirs);
  if (!from_base) return std::unexpected(from_base.error());
  auto& merged = *from_base;
  if (!merged) {
    // A base no merge reads holds no values to start from (the version a line kept another
    // beside is such a one): the two are merged as when no base can be trusted.
    if (base->bytes && !merge_reads(plan.path, *base->bytes))
      return merge_without_trusted_base(plan, std::move(**theirs), std::move(mine), history);
    // The base reads, or there are no base bytes, so another try without a base is skipped and
    // both versions are kept.
    return keep_unmerged_apart(plan, std::move(**theirs), std::move(mine), history);
  }
  utils::Bytes text = utils::to_bytes(merged->text);
  // A merge that changed nothing local is uploaded from the file itself: nothing to write back.
  bool same = ContentHash::of(text) == round.local_hashes.at(plan.path);
  // The local additions come first and the remote line after them, its own hash last. With {l}
  // added here and a remote r made from b that absorbed {o}, the list becomes {l, o, b, r}.
  History absorbed = history.added;
  append_new(absorbed, lineage_through(remote));
  Entry entry = versions.new_own(plan.path, ContentHash::of(text), absorbed);
  std::optional<utils::Bytes> write;
  // `text` may be moved only now, after its hash went into the entry.
  if (!same) write = std::move(text);
  auto added = records.add(plan.path, std::move(entry), std::move(write),
                           same ? UploadSource::LocalFile : UploadSource::Written);
  if (!added) return added;
  round.outcome.merged.push_back(plan.path);
  // Such a key is listed as merged and as a conflict; the conflict names no copy, since none was
  // kept.
  if (!merged->conflicts.empty()) round.outcome.conflicts.push_back({plan.path, std::move(merged->conflicts), {}});
  return {};
}

SyncResult<void> KeyMerges::merge_over_local_deletion(const PathPlan& plan) {
  const Entry& remote = *plan.remote;
  // The history itself is dropped here: only a failure to get it matters, and it stops the merge
  // before anything is fetched.
  if (auto history = rebase.ours(plan.path); !history) return std::unexpected(history.error());
  auto theirs = fetch_blob(round, remote.hash);
  if (!theirs) return std::unexpected(theirs.error());
  if (!*theirs) return {};
  // The saved version is what the deletion saw, and the head is the side that survives it.
  // `merge_over_remote_deletion` makes the same call mirrored, with the deletion's base and the
  // local bytes.
  auto left = bases.left_by_deletion(plan.path, lineage.base_hash(plan.path), **theirs);
  if (!left) return std::unexpected(left.error());
  switch (left->kind) {
    case LeftByDeletion::Kind::Unmergeable: {
      // Without the deleted version's contents nothing tells the head's own changes apart: the
      // head takes the key whole, as for any file.
      if (auto added = records.add(plan.path, versions.version_taking(plan.path, remote), std::move(**theirs)); !added)
        return added;
      round.outcome.downloaded.push_back(plan.path);
      return {};
    }
    case LeftByDeletion::Kind::Nothing: {
      if (auto added = records.add(plan.path, versions.deletion_retiring(plan.path, remote)); !added) return added;
      round.outcome.deleted_remote.push_back(plan.path);
      return {};
    }
    case LeftByDeletion::Kind::Left: break;
  }
  utils::Bytes text = utils::to_bytes(left->text);
  // Only the remote line is absorbed: the local side is a deletion and has no content of its own
  // to name.
  Entry entry = versions.new_own(plan.path, ContentHash::of(text), lineage_through(remote));
  if (auto added = records.add(plan.path, std::move(entry), std::move(text), UploadSource::Written); !added)
    return added;
  round.outcome.merged.push_back(plan.path);
  return {};
}

SyncResult<void> KeyMerges::merge_over_remote_deletion(const PathPlan& plan) {
  const Entry& deletion = *plan.remote;
  // A local history in doubt (a round that lost its state) claims no version to merge from.
  const LocalHistory history = lineage.peek_ours(plan.path);
  auto mine = records.local(plan.path);
  if (!mine) return std::unexpected(mine.error());
  if (!*mine) return {};
  SyncResult<LeftByDeletion> left = LeftByDeletion{};
  // An uncertain history, or one with versions still to rebase on, skips the comparison and leaves
  // `left` at its default value.
  if (!history.uncertain && history.rebase_on.empty()) left = bases.left_by_deletion(plan.path, deletion.base, **mine);
  if (!left) return std::unexpected(left.error());
  switch (left->kind) {
    case LeftByDeletion::Kind::Unmergeable: {
      // Nothing tells the local file's own changes apart: the whole of it outlives the deletion.
      auto rebased = rebase.rebase_on_unsettled(plan.path);
      if (!rebased) return std::unexpected(rebased.error());
      if (auto added = rebase.add_own_local(plan.path, std::move(*rebased)); !added) return added;
      round.outcome.uploaded.push_back(plan.path);
      return {};
    }
    case LeftByDeletion::Kind::Nothing: {
      if (auto added = records.add(plan.path, versions.copy_of(deletion, plan.path), {}, UploadSource::None, true);
          !added)
        return added;
      round.outcome.deleted_local.push_back(plan.path);
      return {};
    }
    case LeftByDeletion::Kind::Left: break;
  }
  // Only the local additions are passed on, and nothing is set aside: what the deletion took away
  // is meant to go, so no copy of the whole file is kept.
  if (auto added = records.add_joined(plan.path, utils::to_bytes(left->text), history.added, std::nullopt); !added)
    return added;
  round.outcome.merged.push_back(plan.path);
  return {};
}

SyncResult<void> KeyMerges::merge_without_trusted_base(const PathPlan& plan, utils::Bytes theirs, utils::Bytes mine,
                                                       const LocalHistory& history) {
  // The result claims the remote history, so it must hold the remote values.
  auto stand_in = bases.known_base(plan.path, history.list, history.uncertain, *plan.remote, mine, theirs);
  if (!stand_in) return std::unexpected(stand_in.error());
  auto merged = merge_without_base(plan.path, theirs, mine, *stand_in);
  // Both buffers are still whole here, as the calls above did not move them, so they can be handed
  // on to be kept apart.
  if (!merged) return keep_unmerged_apart(plan, std::move(theirs), std::move(mine), history);
  bool conflicts = merged->sets_aside;
  if (!merged->adds) {
    // The local file holds nothing the remote version lacks: that version takes the key,
    // the local file kept beside only for the values the two hold differently.
    std::optional<utils::Bytes> aside;
    if (conflicts) aside = std::move(mine);
    // The full `history.list` goes along, not just `history.added`: the entry is built from the
    // remote version, which may lack older parts of the local line.
    return take_theirs_keep_local(plan, std::move(theirs), std::move(aside), history.list);
  }
  History absorbed = history.added;
  append_new(absorbed, lineage_through(*plan.remote));
  std::optional<utils::Bytes> aside;
  if (conflicts) aside = std::move(mine);
  // The joined text takes the key. When values conflicted, the whole local file goes along as the
  // version to set aside, not just the conflicting items.
  auto added = records.add_joined(plan.path, utils::to_bytes(merged->result.text), absorbed, std::move(aside));
  if (!added) return added;
  round.outcome.merged.push_back(plan.path);
  return {};
}

SyncResult<void> KeyMerges::conflict_copy(const PathPlan& plan, utils::Bytes remote_bytes, const History& added) {
  const Entry& remote = *plan.remote;
  // The copy is kept before the entry is added: should keeping it fail, no entry claims a remote
  // version whose bytes were not preserved.
  auto copy = records.keep_copy(plan.path, remote.device, std::move(remote_bytes));
  if (!copy) return std::unexpected(copy.error());
  History absorbed = added;
  append_new(absorbed, lineage_through(remote));
  // The key keeps the bytes on disk, so the entry takes their recorded hash and no new content is
  // passed. `round.local_hashes` must hold the key.
  auto added_change = records.add(plan.path, versions.new_own(plan.path, round.local_hashes.at(plan.path), absorbed),
                                  {}, UploadSource::LocalFile);
  if (!added_change) return added_change;
  round.outcome.uploaded.push_back(plan.path);
  round.outcome.conflicts.push_back({plan.path, {}, *copy});
  return {};
}

SyncResult<void> KeyMerges::keep_unmerged_apart(const PathPlan& plan, utils::Bytes theirs, utils::Bytes mine,
                                                const LocalHistory& history) {
  const std::string& key = plan.path;
  const Entry& remote = *plan.remote;
  const ContentHash& local_hash = round.local_hashes.at(key);
  // This must be settled before any copy is made, since the roles turn round: the remote version
  // takes the key and the local one becomes the copy.
  if (lineage.head_replaced_local(key, remote, local_hash, history.list))
    return take_theirs_keep_local(plan, std::move(theirs), std::move(mine), history.list);
  // A remote version no merge reads is named among the newest hashes (no merge starts from it);
  // one that reads, kept beside a local file that does not, is named before the line.
  const bool theirs_reads = merge_reads(key, theirs);
  auto copy = records.keep_copy(key, remote.device, std::move(theirs));
  if (!copy) return std::unexpected(copy.error());
  ContentHash hash = ContentHash::of(mine);
  History absorbed = history.added;
  // With {l} added here and a remote r that does not read, the list becomes {l, r}. Equal hashes
  // need no name, as both sides are then one content.
  if (remote.hash != hash && !theirs_reads) absorbed = named_beside(std::move(absorbed), remote.hash);
  Entry entry = versions.new_own(key, hash, absorbed);
  // Done on the finished entry, so that r lands before everything the entry absorbed: {l} becomes
  // {r, l}.
  if (remote.hash != hash && theirs_reads) entry.absorbed = named_before_line(std::move(entry.absorbed), remote.hash);
  // `mine` may be rebased text. It is written only when it differs from the file; otherwise the
  // file itself is the upload source.
  const bool same = hash == local_hash;
  std::optional<utils::Bytes> write;
  if (!same) write = std::move(mine);
  auto added =
      records.add(key, std::move(entry), std::move(write), same ? UploadSource::LocalFile : UploadSource::Written);
  if (!added) return added;
  round.outcome.uploaded.push_back(key);
  round.outcome.conflicts.push_back({key, {}, *copy});
  return {};
}

SyncResult<void> KeyMerges::take_theirs_keep_local(const PathPlan& plan, utils::Bytes remote_bytes,
                                                   std::optional<utils::Bytes> local_text, const History& local_list) {
  std::optional<std::string> copy;
  // The copy goes under this device's name, since it holds the local version. Without `local_text`
  // no copy is made and no conflict reported.
  if (local_text) {
    auto kept = records.keep_copy(plan.path, round.own, std::move(*local_text));
    if (!kept) return std::unexpected(kept.error());
    copy = std::move(*kept);
  }
  Entry entry = versions.version_taking(plan.path, *plan.remote);
  History all = entry.absorbed;
  append_new(all, local_list);
  // The base has its own field, so it leaves the list. For r with base b and absorbed {o}, a local
  // list {o, b, l} gives {o, l}.
  if (entry.base) std::erase(all, *entry.base);
  // Looked up before `absorbed_list` strips the hash. If the local list was {o, b, r, l}, r stood
  // there before: `repeats` is true and the list ends as {o, l, r}.
  bool repeats = std::ranges::find(all, entry.hash) != all.end();
  entry.absorbed = absorbed_list(std::move(all), entry.hash, repeats);
  if (auto added = records.add(plan.path, std::move(entry), std::move(remote_bytes)); !added) return added;
  round.outcome.downloaded.push_back(plan.path);
  if (copy) round.outcome.conflicts.push_back({plan.path, {}, *copy});
  return {};
}

}  // namespace drel::sync::detail
