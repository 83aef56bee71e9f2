#pragma once
// The entries this device writes for a key: its own new versions and its copies of other
// devices' versions, each claiming no more history than its content holds.
#include <string>

#include "drel-sync/engine/key_lineage.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_context.h"

namespace drel::sync::detail {

struct VersionEntries {
  RoundContext& round;
  const KeyLineage& lineage;

  // A new version of this device: made from the saved version, carrying the saved entry's
  // history, that version and `absorbed` (oldest first, the newest 64). A content that stood
  // earlier in the key's history, as the saved entry or another device's entry tells, is
  // marked as written again: a version naming it may have been made from the earlier one.
  Entry new_own(const std::string& key, ContentHash hash, const History& absorbed = {});
  // A new deletion made from `version`, which takes in all it descends from: every device
  // holding `version` sees it retired.
  Entry deletion_retiring(const std::string& key, const Entry& version);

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
};

}  // namespace drel::sync::detail
