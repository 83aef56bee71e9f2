#pragma once
// What phase two leaves for the batch and the report: the changes of keys with the contents
// they write, the conflict copies kept beside, and the contents a later merge may need as its
// base. Nothing reaches the folder here; the batch writes what is held.
#include <optional>
#include <string>

#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/version_entries.h"
#include "drel-utils/bytes.h"

namespace drel::sync::detail {

struct ChangeRecords {
  RoundContext& round;
  VersionEntries& versions;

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

  // Records this device's merged version `text` of `key`, which took `absorbed` in, written to
  // the folder unless the file holds it already; `aside`, when given, is the local file kept
  // beside it as the report of the values the merge did not keep.
  SyncResult<void> add_joined(const std::string& key, utils::Bytes text, const History& absorbed,
                              std::optional<utils::Bytes> aside);
};

}  // namespace drel::sync::detail
