#pragma once
// The executor of a round's second phase: what each plan makes of the local file and the
// versions it meets, shared by the files that hold its parts.
//
// Every entry this device writes records no more history than its content has: a merge
// starts only from a version both sides are known to descend from. Where that is in doubt,
// two versions of a plain file are kept apart as a conflict copy, and two of a settings file
// are merged without a base, each item kept (see `merge_without_trusted_base`).
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/merge/three_way.h"
#include "drel-utils/bytes.h"

namespace drel::sync::detail {

struct Executor {
  RoundContext& round;

  const Entry* saved(const std::string& key) const {
    auto it = round.state.files.find(key);
    return it == round.state.files.end() ? nullptr : &it->second;
  }

  std::optional<ContentHash> base_hash(const std::string& key) const {
    const Entry* b = saved(key);
    if (!b || b->deleted) return std::nullopt;
    return b->hash;
  }

  const ContentHash* local_hash(const std::string& key) const {
    auto it = round.local_hashes.find(key);
    return it == round.local_hashes.end() ? nullptr : &it->second;
  }

  // The local file's history without side effects (for signing reads ahead).
  LocalHistory peek_ours(const std::string& key);

  // The local file's history. When it is uncertain whether the file descends from this
  // device's own unsettled publication, that publication's content is kept beside the file
  // (once), so claiming it loses nothing either way; without its blob, it is not claimed.
  SyncResult<LocalHistory> ours(const std::string& key);

  // The local file of a key whose round published a version M of it and then lost its
  // state, before or inside its batch: the file is the content that round read, or was
  // edited since from that content or (if the batch got that far) from M, and nothing tells
  // which. Claiming M's history could let a later merge take values the file merely kept
  // from before M for changes of its own; claiming only the saved version's would let
  // values M already holds (another device's, or what the lost round itself took in) look
  // like changes against newer versions made from M. M merged into the file from the newest
  // version both certainly descend from holds M's changes either way (the local edits win
  // where both changed a value), so that content may claim M; for the very content the lost
  // round read, that is M itself. Several such rounds in a row are taken in the order they
  // ran. None when the key's files don't merge, no shared version can be trusted or a content
  // is missing: the caller then keeps M beside the file or the file beside another version.
  struct Rebased {
    utils::Bytes text;
    LocalHistory history;
  };
  SyncResult<std::optional<Rebased>> rebase_on_unsettled(const std::string& key);
  // The contents the versions `deletions` retired held, each read once; those no longer at
  // hand are left out (a round could not have merged over them either).
  SyncResult<std::vector<utils::Bytes>> deleted_contents(const std::vector<const Entry*>& deletions);

  // This device's version of a key that takes no other version in: the local file, or its
  // rebased content (written to the folder with the batch).
  SyncResult<void> add_own_local(const std::string& key, std::optional<Rebased> rebased);

  // A new version of this device: made from the saved version, carrying the saved entry's
  // history, that version and `absorbed` (oldest first, the newest 64). A content that stood
  // earlier in the key's history, as the saved entry or another device's entry tells, is
  // marked as written again: a version naming it may have been made from the earlier one.
  Entry new_own(const std::string& key, ContentHash hash, const History& absorbed = {});
  // A new deletion made from `version`, which takes in all it descends from: every device
  // holding `version` sees it retired.
  Entry deletion_retiring(const std::string& key, const Entry& version);

  // Whether another device's entry for `key` has content `hash` or descends from it (a
  // deletion included): a version of this device with that content is then not the first.
  bool named_before(const std::string& key, const ContentHash& hash) const;

  // The saved entry's history and, when live, its hash: what this device's version of `key`
  // descends from (a deletion's line ends with the version it deleted).
  History saved_line(const std::string& key) const;

  // Whether `remote` takes the place of a file this device deleted (published or not yet)
  // while it was made from an older version than the one deleted: an edit that outlived the
  // deletion, no re-creation. It holds values the deleted version had replaced.
  bool older_edit_over_deletion(const Entry& remote, const std::string& key) const;

  // This device's copy of another device's version. It names the saved version as its base
  // only when the version was made from it; it keeps what the saved entry knew when it
  // takes the place of that entry (made from it, a deletion included, the same content, or a
  // re-creation after this device's deletion, published or not yet), so no knowledge of this
  // device is dropped and none is invented. (A re-creation that forgot the deletion would look
  // unrelated to versions made before it, and merge with them without a base: a stale copy
  // elsewhere could then bring back values the deletion and the re-creation replaced.)
  Entry copy_of(const Entry& remote, const std::string& key, bool same_content = false) const;

  // This device's copy of `remote` when it takes `key`. A copy claims the deleted file's
  // history when it takes the place of a deletion, so that this device's later changes win
  // over values it had deleted; but an older edit over a deletion of a settings file holds
  // values the deleted version had replaced, and would pass them off as changes against
  // versions made from it: its copy claims the deleted versions only as concurrent with its
  // own history (see `concurrent_copy`). The edit outlives the deletion as it is: values only
  // the deleted versions held stay deleted, as the deleting device meant.
  Entry version_taking(const std::string& key, const Entry& remote) const;

  // A copy of an older edit over a deletion whose content lacks the deleted versions' values.
  // It names the versions of the deleted line that its own history lacks before that history,
  // out of order: a merge with a version made from one of them then finds no single newest
  // common version and keeps the two apart, so neither the edit's older values nor the
  // deleted ones pass for changes, while versions made from the edit still merge with it.
  // (Without them the deleting device's later change of a value it deleted would conflict
  // with that value; in order, the edit's older values would.) A list cut to its limit loses
  // them first, and then claims only the edit's history.
  Entry concurrent_copy(const Entry& remote, const std::string& key) const;

  // The local bytes of a key, read again: the scan keeps only hashes. They must still be
  // what the scan hashed, else the key waits for the next round (none).
  SyncResult<std::optional<utils::Bytes>> local(const std::string& key);

  SyncResult<HeldContents::Id> hold(utils::Bytes bytes);

  // Keeps a content of `key` this round read or made, for merges whose base the store no
  // longer has (see BaseCache); done before the batch, so a stop after it keeps it too.
  void remember(const std::string& key, const utils::Bytes& bytes) const;

  // Records a change; `write` is held for the batch apply.
  SyncResult<void> add(std::string key, Entry entry, std::optional<utils::Bytes> write = {},
                       UploadSource upload = UploadSource::None, bool delete_local = false);

  // Picks a copy name for `content` from `device` and keeps the content as a local-only copy.
  SyncResult<std::string> keep_copy(const std::string& key, const std::string& device, utils::Bytes content);

  // The local version keeps the key and takes in the remote one, which is kept beside it.
  SyncResult<void> conflict_copy(const PathPlan& plan, utils::Bytes remote_bytes, const History& added);

  // Two settings files that no merge reads (a side, or the version both come from, that does
  // not parse or is no text): kept apart as two versions of any file are (see the
  // ConflictCopy plan). The local version (`mine`, the file or its rebased content) keeps the
  // key and the remote one is kept beside it under its device's name, unless the remote one
  // replaced the local bytes knowingly. The kept version holds none of the remote values, so
  // it names the remote version only as made beside its own history (`named_beside`). Named
  // after that history, the remote version would serve a later merge as the version both
  // sides come from: the local values would pass for changes and undo that device's newer ones.
  SyncResult<void> keep_unmerged_apart(const PathPlan& plan, utils::Bytes theirs, utils::Bytes mine,
                                       const LocalHistory& history);

  // The remote version takes the key and `local_text` (when given) is kept beside it (a head
  // that replaced the local bytes knowingly, or a settings file whose merge without a base adds
  // nothing of the local one's), the key's version taking the local history in as any
  // version that sets another aside does (else the two lines would meet again with nothing
  // in common). The local version taking the key instead would claim the remote one's
  // history without holding its values: a later merge would take those older values for
  // changes of its own and undo the remote device's newer ones everywhere. (An older edit
  // over a deletion is taken as `version_taking` says.)
  SyncResult<void> take_theirs_keep_local(const PathPlan& plan, utils::Bytes remote_bytes,
                                          std::optional<utils::Bytes> local_text, const History& local_list);

  // A settings file whose merge with the remote version has no base both can be trusted
  // with (the shared version is in doubt or its content gone). A whole side kept as a copy
  // would strand every edit of that side, since copies never travel, so both are merged
  // without a base: every row and key of either side stays, an item both hold with different
  // values keeps the remote value and the local file is kept beside, reported. Rows or keys
  // one side deleted since the unknown base may come back: the lesser harm.
  SyncResult<void> merge_without_trusted_base(const PathPlan& plan, utils::Bytes theirs, utils::Bytes mine,
                                              const LocalHistory& history);

  // A settings file that may or may not descend from this device's own unsettled version,
  // and no version both share can be trusted: the two are merged without a base as above
  // (the published version's values kept where the two differ, the file kept beside), so the
  // file's own rows and keys travel instead of waiting in a copy.
  SyncResult<void> join_unsettled(const std::string& key, const LocalHistory& history, utils::Bytes published,
                                  utils::Bytes mine);
  // Records this device's merged version `text` of `key`, which took `absorbed` in, written to
  // the folder unless the file holds it already; `aside`, when given, is the local file kept
  // beside it as the report of the values the merge did not keep.
  SyncResult<void> add_joined(const std::string& key, utils::Bytes text, const History& absorbed,
                              std::optional<utils::Bytes> aside);

  SyncResult<void> download(const PathPlan& plan);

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

  // This device's saved entry, or an entry of a manifest the round read, of `key` with `hash`.
  const Entry* entry_with(const std::string& key, const ContentHash& hash);

  // Whether `head` replaced the local bytes `local` knowingly, unseen by the local line (see
  // `replaced_unseen`), directly or through a version it was made from whose entry, as some
  // device took it in, lists those bytes.
  bool head_replaced_local(const std::string& key, const Entry& head, const ContentHash& local,
                           const History& local_line) const;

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

  // A stand-in base for merging `theirs_text` (the version `theirs`) into `ours_text` (history
  // `ours`) when no newest common version can be trusted: made from the newest versions both
  // histories name and from the saved version (see `base_from_known_versions`). A version
  // counts as one the local text descends from when the history is certain or the saved
  // version's line names it. None when no such version's content can be read.
  SyncResult<std::optional<std::string>> known_base(const std::string& key, const History& ours, bool ours_uncertain,
                                                    const Entry& theirs, const utils::Bytes& ours_text,
                                                    const utils::Bytes& theirs_text);

  // The three-way merge from a trusted base. Where both sides changed an item since that
  // base, the versions either side is known to descend from (as for `known_base`) may show
  // one side's value to be the older: the merge is then made again so the newer one wins,
  // not the higher weight or the local side. None when the texts can't be merged.
  SyncResult<std::optional<MergeResult>> merge_from_base(const std::string& key,
                                                         const std::optional<utils::Bytes>& base, const History& ours,
                                                         bool ours_uncertain, const Entry& theirs,
                                                         const utils::Bytes& ours_text,
                                                         const utils::Bytes& theirs_text);

  // The base's bytes: none for independent creations; an error text when no base can be
  // trusted or its blob is gone (the versions are then kept apart).
  struct BaseBytes {
    bool usable = false;
    std::optional<utils::Bytes> bytes;
  };
  SyncResult<BaseBytes> base_bytes(const MergeBase& base);
  // A version's content: from the store, else from the contents this device kept (the store's
  // copy collected, or never stored by a round that died); none when neither has it.
  // `missing_is_news`: a version the store lacks is worth a warning.
  SyncResult<std::optional<utils::Bytes>> version_content(const ContentHash& hash, bool missing_is_news);

  static std::optional<utils::ByteView> view_of(const std::optional<utils::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return utils::ByteView(*bytes);
  }

  SyncResult<void> merge(const PathPlan& plan);
  // A merge whose local file was deleted from the saved version the head was made from: the
  // head's own changes stand, the rest of what the deletion saw stays deleted.
  SyncResult<void> merge_over_local_deletion(const PathPlan& plan);
  // A merge whose head is a deletion made from a version the local file descends from (this
  // device's own version, or an edit made from it): the local file's own changes since that
  // version stand, the rest of it goes.
  SyncResult<void> merge_over_remote_deletion(const PathPlan& plan);
  // The contents of deleted versions read once for several merges over their deletions.
  using DeletedContents = std::vector<std::pair<ContentHash, std::optional<utils::Bytes>>>;
  // What a deletion made from `deleted_from` leaves of `live`; unmergeable when those contents
  // are gone. `read` keeps the contents for the next call.
  SyncResult<LeftByDeletion> left_by_deletion(const std::string& key, const std::optional<ContentHash>& deleted_from,
                                              const utils::Bytes& live, DeletedContents* read = nullptr);

  // A key with several heads (versions no other version descends from): the heads are
  // merged one after the other into one version of this device, or the first is taken as
  // it is when nothing else had to be merged into it.
  SyncResult<void> multi_head(const PathPlan& plan);

  // The steps of `multi_head`, in the order it takes them.
  //
  // The local file against its saved version, as the round's scan found it.
  struct LocalSide {
    const ContentHash* hash = nullptr;  // the scan's hash; none when the file is gone
    bool saved_live = false;            // the saved version holds a content (no deletion)
    bool unchanged = false;             // the file is the saved version, or both are gone
    bool present() const { return hash != nullptr; }
  };
  LocalSide local_side(const std::string& key) const;
  SyncResult<void> all_heads_deleted(const std::string& key, const Entry& newest, const LocalSide& side,
                                     std::optional<Rebased> rebased);
  // The live heads with their contents, in the plan's order; a head whose blob is gone is
  // left out.
  struct FetchedHead {
    const Entry* entry = nullptr;
    utils::Bytes bytes;
  };
  SyncResult<std::vector<FetchedHead>> fetch_heads(const std::string& head_key, const std::vector<Entry>& heads);
  // A live head replaced the local text file's bytes knowingly, unseen here (see
  // `head_replaced_local`): the local file is kept beside as this device's copy, and the heads
  // merge as if it were gone, so the older value does not keep the file.
  SyncResult<void> set_aside_replaced_local(const std::string& key, const std::vector<FetchedHead>& fetched,
                                            LocalSide& side, const History& local_line);
  // The text the heads are merged into, and what it descends from as it grows.
  struct HeadsMerge {
    utils::Bytes text;
    History lineage;
    bool uncertain = false;  // the local history is in doubt: no base found through it is trusted
    bool from_head = false;  // the text started as the first fetched head, not the local file
    bool merged_any = false;
    bool unmergeable = false;  // some head could not be merged and is kept beside
    std::vector<MergeConflict> notes;
    std::vector<std::pair<std::string, utils::Bytes>> set_aside;  // copies to keep: device, content
    DeletedContents deleted;  // the deleted versions read, for the deletions merged over it again
  };
  // None when the local file, read again, no longer holds what the scan hashed.
  SyncResult<std::optional<HeadsMerge>> start_heads_merge(const std::string& key, const std::vector<Entry>& heads,
                                                          std::vector<FetchedHead>& fetched, const LocalSide& side,
                                                          const LocalHistory& history, std::optional<Rebased>& rebased);
  SyncResult<void> fold_heads(const std::string& key, std::vector<FetchedHead>& fetched, HeadsMerge& fold);
  SyncResult<void> record_heads_merge(const std::string& key, const std::vector<FetchedHead>& fetched,
                                      const LocalSide& side, const History& local_added, HeadsMerge fold);
  // In a dictionary or settings file, each deletion the merged text descends from the deleted
  // version of (a deletion head, or the local file's own deletion) leaves only the text's
  // changes since that version. False when nothing is left: the key is then deleted. With
  // `before_heads`, applied to the local file before the live heads are merged into it: never false.
  SyncResult<bool> merge_heads_over_deletions(const std::string& key, const std::vector<Entry>& heads,
                                              const LocalSide& side, HeadsMerge& fold, bool before_heads);
  // The deletion that retires every fetched head, and the local file with them.
  SyncResult<void> record_heads_deleted(const std::string& key, const std::vector<FetchedHead>& fetched,
                                        const LocalSide& side);

  SyncResult<void> execute(const PathPlan& plan);
};

}  // namespace drel::sync::detail
