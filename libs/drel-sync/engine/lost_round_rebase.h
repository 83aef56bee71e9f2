#pragma once
// The local file of a key whose history a lost round put in doubt: its unsettled version is
// kept beside it, merged into it first (a rebase) or joined with it without a base, so that
// the file claims no version whose changes it does not hold.
#include <optional>
#include <string>
#include <vector>

#include "drel-sync/engine/change_records.h"
#include "drel-sync/engine/key_lineage.h"
#include "drel-sync/engine/merge_bases.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/version_entries.h"
#include "drel-utils/bytes.h"

namespace drel::sync::detail {

struct LostRoundRebase {
  RoundContext& round;
  KeyLineage& lineage;
  VersionEntries& versions;
  ChangeRecords& records;
  MergeBases& bases;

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

  // A settings file that may or may not descend from this device's own unsettled version,
  // and no version both share can be trusted: the two are merged without a base (the
  // published version's values kept where the two differ, the file kept beside), so the
  // file's own rows and keys travel instead of waiting in a copy.
  SyncResult<void> join_unsettled(const std::string& key, const LocalHistory& history, utils::Bytes published,
                                  utils::Bytes mine);
};

}  // namespace drel::sync::detail
