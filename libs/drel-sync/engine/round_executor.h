#pragma once
// The executor of a round's second phase: turns each plan into the changes of its key, handing
// each decision to the part that makes it. What a version descends from and where a merge may
// start is `KeyLineage`; the entries this device writes, `VersionEntries`; what is recorded for
// the batch, `ChangeRecords`; the base contents, `MergeBases`; a file a lost round put in
// doubt, `LostRoundRebase`; a merge of two versions, `KeyMerges`; of several heads,
// `MultiHeadMerge`.
#include "drel-sync/engine/change_records.h"
#include "drel-sync/engine/key_lineage.h"
#include "drel-sync/engine/key_merges.h"
#include "drel-sync/engine/lost_round_rebase.h"
#include "drel-sync/engine/merge_bases.h"
#include "drel-sync/engine/multi_head_merge.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/version_entries.h"

namespace drel::sync::detail {

// The parts refer to one another, so the executor stays where it was made.
struct Executor {
  explicit Executor(RoundContext& round_context)
      : round(round_context),
        lineage{round},
        versions{round, lineage},
        records{round, versions},
        bases{round, lineage},
        rebase{round, lineage, versions, records, bases},
        merges{{round, lineage, versions, records, bases, rebase}},
        multi_head{{round, lineage, versions, records, bases, rebase}} {}
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // One plan's changes, conflict copies and outcome entries.
  SyncResult<void> execute(const PathPlan& plan);

 private:
  // The remote version takes the key; the local file is kept beside when it holds this
  // device's own published version, which the remote one does not know of.
  SyncResult<void> download(const PathPlan& plan);

  RoundContext& round;
  KeyLineage lineage;
  VersionEntries versions;
  ChangeRecords records;
  MergeBases bases;
  LostRoundRebase rebase;
  KeyMerges merges;
  MultiHeadMerge multi_head;
};

}  // namespace drel::sync::detail
