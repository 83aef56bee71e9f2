#pragma once
// The pass before the file sync: this device's edits of its learning tables are recorded into
// its own contributions while the core holds each table's edit session, so the file sync never
// sees a table change that the learning data has not accounted for.
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "drel-sync/learn/core_requests.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/round_memo.h"

namespace drel::sync {

struct LocalRecording {
  std::set<std::string> skipped;      // groups whose edit the core refused: left out of this round's rebuild
  std::vector<std::string> warnings;  // the caller logs each
};

// Records every existing table's changes since its base and takes the table as the new base;
// one save follows, before the sessions end. Fails on a failed query of the sessions or save.
// `memo`, when given, spares reading the tables that still hold their base.
std::expected<LocalRecording, std::string> record_local_learn_edits(const LearnContext& context,
                                                                    LearnCoreRequests& core, LearnState& state,
                                                                    LearnMemo* memo = nullptr);

}  // namespace drel::sync
