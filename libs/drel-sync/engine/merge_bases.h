#pragma once
// The content a merge starts from: the trusted base's bytes, a stand-in made from the versions
// both sides are known to descend from when none can be trusted, or the deleted version a
// merge over a deletion takes away.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drel-sync/engine/key_lineage.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/merge/three_way.h"
#include "drel-utils/bytes.h"

namespace drel::sync::detail {

struct MergeBases {
  RoundContext& round;
  const KeyLineage& lineage;

  // A version's content: from the store, else from the contents this device kept (the store's
  // copy collected, or never stored by a round that died); none when neither has it.
  // `missing_is_news`: a version the store lacks is worth a warning.
  SyncResult<std::optional<utils::Bytes>> version_content(const ContentHash& hash, bool missing_is_news);

  // The base's bytes: none for independent creations; not usable when no base can be
  // trusted or its blob is gone (the versions are then kept apart).
  struct BaseBytes {
    bool usable = false;
    std::optional<utils::Bytes> bytes;
  };
  SyncResult<BaseBytes> base_bytes(const MergeBase& base);

  static std::optional<utils::ByteView> view_of(const std::optional<utils::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return utils::ByteView(*bytes);
  }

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

  // The contents of deleted versions read once for several merges over their deletions.
  using DeletedContents = std::vector<std::pair<ContentHash, std::optional<utils::Bytes>>>;
  // What a deletion made from `deleted_from` leaves of `live`; unmergeable when those contents
  // are gone. `read` keeps the contents for the next call.
  SyncResult<LeftByDeletion> left_by_deletion(const std::string& key, const std::optional<ContentHash>& deleted_from,
                                              const utils::Bytes& live, DeletedContents* read = nullptr);
};

}  // namespace drel::sync::detail
