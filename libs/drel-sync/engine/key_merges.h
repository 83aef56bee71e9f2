#pragma once
// How a remote version meets a local file that changed too: merged from a trusted base,
// merged over a deletion, merged without a base, or kept apart as a conflict copy. Every
// entry written here records no more history than its content has: a merge starts only from
// a version both sides are known to descend from. Where that is in doubt, two versions of a
// plain file are kept apart as a conflict copy, and two of a settings file are merged without
// a base, each item kept (see `merge_without_trusted_base`).
#include <optional>

#include "drel-sync/engine/lost_round_rebase.h"
#include "drel-sync/engine/merge_bases.h"
#include "drel-sync/engine/merge_parts.h"
#include "drel-sync/engine/round_context.h"
#include "drel-utils/bytes.h"

namespace drel::sync::detail {

struct KeyMerges : MergeParts {
  // A Merge plan: the remote version and the local file, either of which may be a deletion.
  SyncResult<void> merge(const PathPlan& plan);
  // A merge whose local file was deleted from the saved version the head was made from: the
  // head's own changes stand, the rest of what the deletion saw stays deleted.
  SyncResult<void> merge_over_local_deletion(const PathPlan& plan);
  // A merge whose head is a deletion made from a version the local file descends from (this
  // device's own version, or an edit made from it): the local file's own changes since that
  // version stand, the rest of it goes.
  SyncResult<void> merge_over_remote_deletion(const PathPlan& plan);

  // The local version keeps the key and takes in the remote one, which is kept beside it.
  SyncResult<void> conflict_copy(const PathPlan& plan, utils::Bytes remote_bytes, const History& added);

  // Two settings files that no merge reads (a side, or the version both come from, that does
  // not parse or is no text): kept apart as two versions of any file are (see the
  // ConflictCopy plan). The local version (`mine`, the file or its rebased content) keeps the
  // key and the remote one is kept beside it under its device's name, unless the remote one
  // replaced the local bytes knowingly. The kept version holds none of the remote values, so
  // it names the remote version alone, as kept beside (`named_beside`), not the versions that
  // one was made from: claimed, those would serve a later merge as versions both sides come
  // from, and the local values would pass for changes and undo that device's newer ones.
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
};

}  // namespace drel::sync::detail
