#pragma once
// The parts a merge of a key's versions draws on, held by reference: they belong to the
// executor, which outlives every merge it starts.
#include "drel-sync/engine/change_records.h"
#include "drel-sync/engine/key_lineage.h"
#include "drel-sync/engine/lost_round_rebase.h"
#include "drel-sync/engine/merge_bases.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/version_entries.h"

namespace drel::sync::detail {

struct MergeParts {
  RoundContext& round;
  KeyLineage& lineage;
  VersionEntries& versions;
  ChangeRecords& records;
  MergeBases& bases;
  LostRoundRebase& rebase;
};

}  // namespace drel::sync::detail
