#pragma once
// A key with several heads (versions no other version descends from): the heads are merged
// one after the other into one version of this device, or the first is taken as it is when
// nothing else had to be merged into it. Deletions among them, and the local file's own,
// leave only what the merged text changed since the versions they deleted.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drel-sync/engine/lost_round_rebase.h"
#include "drel-sync/engine/merge_bases.h"
#include "drel-sync/engine/merge_parts.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/merge/three_way.h"
#include "drel-utils/bytes.h"

namespace drel::sync::detail {

struct MultiHeadMerge : MergeParts {
  // A MultiHead plan, through the steps below in the order they are declared.
  SyncResult<void> merge(const PathPlan& plan);

  // The local file against its saved version, as the round's scan found it.
  struct LocalSide {
    const ContentHash* hash = nullptr;  // the scan's hash; none when the file is gone
    bool saved_live = false;            // the saved version holds a content (no deletion)
    bool unchanged = false;             // the file is the saved version, or both are gone
    bool present() const { return hash != nullptr; }
  };
  LocalSide local_side(const std::string& key) const;
  SyncResult<void> all_heads_deleted(const std::string& key, const Entry& newest, const LocalSide& side,
                                     std::optional<LostRoundRebase::Rebased> rebased);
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
    History kept_apart;  // the heads that could not be merged, kept beside
    History read_apart;  // those of them that read (beside a text that does not)
    std::vector<MergeConflict> notes;
    std::vector<std::pair<std::string, utils::Bytes>> set_aside;  // copies to keep: device, content
    MergeBases::DeletedContents deleted;  // the deleted versions read, for the deletions merged over it again
  };
  // None when the local file, read again, no longer holds what the scan hashed.
  SyncResult<std::optional<HeadsMerge>> start_heads_merge(const std::string& key, const std::vector<Entry>& heads,
                                                          std::vector<FetchedHead>& fetched, const LocalSide& side,
                                                          const LocalHistory& history,
                                                          std::optional<LostRoundRebase::Rebased>& rebased);
  SyncResult<void> fold_heads(const std::string& key, std::vector<FetchedHead>& fetched, HeadsMerge& fold);
  // `next` merged into the text with no base both can be trusted with; none when a side does
  // not read.
  SyncResult<std::optional<MergeResult>> merge_with_no_trusted_base(const std::string& key, const FetchedHead& next,
                                                                    HeadsMerge& fold);
  // In a dictionary or settings file, each deletion the merged text descends from the deleted
  // version of (a deletion head, or the local file's own deletion) leaves only the text's
  // changes since that version. False when nothing is left: the key is then deleted. With
  // `before_heads`, applied to the local file before the live heads are merged into it: never false.
  SyncResult<bool> merge_heads_over_deletions(const std::string& key, const std::vector<Entry>& heads,
                                              const LocalSide& side, HeadsMerge& fold, bool before_heads);
  SyncResult<void> record_heads_merge(const std::string& key, const std::vector<FetchedHead>& fetched,
                                      const LocalSide& side, const History& local_added, HeadsMerge fold);
  // The deletion that retires every fetched head, and the local file with them.
  SyncResult<void> record_heads_deleted(const std::string& key, const std::vector<FetchedHead>& fetched,
                                        const LocalSide& side);
};

}  // namespace drel::sync::detail
