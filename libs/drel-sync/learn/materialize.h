#pragma once
// Rebuilding this device's learning tables from every device's contributions. A rewrite of
// several tables is a two-phase commit: the next group states are saved as pending under a
// random token before the first table is touched, every written table carries the token in
// its head, and the commit follows the last write. A crash in between is settled at the next
// start by the token found (or not) in each table.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-platform/random.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/round_memo.h"
#include "drel-sync/learn/table_files.h"

namespace drel::sync {

// The tables written. Each group folds local edits into the own contribution, merges it with
// the peers' mirrored contributions and is rewritten only when its rows change. `fs` carries
// the table writes, `random` the token; `memo`, when given, spares rebuilding the groups whose
// inputs have not moved since their last rebuild changed nothing. With `left_unsaved`, the
// state's changes after the last table write (or without any) are left for the caller's next
// save and noted there; the pending save before the writes is always made.
std::expected<std::uint64_t, std::string> materialize_groups(const LearnContext& context, LearnState& state,
                                                             const std::filesystem::path& learn_dir,
                                                             std::vector<std::string>& warnings,
                                                             const std::vector<LearnGroup>& groups,
                                                             platform::FileSystem& fs = platform::system_file_system(),
                                                             platform::Random& random = platform::system_random(),
                                                             LearnMemo* memo = nullptr, bool* left_unsaved = nullptr);

// Whether a pending rewrite of the group reached its table: the table carries the token, or
// holds exactly the text the rewrite wrote (a head without a "drel:" mapping cannot carry the
// token, and taking such a written table for an unwritten one would count its merged rows again).
bool rewrite_reached_table(const std::filesystem::path& user_folder, const std::string& group, const std::string& token,
                           const GroupState& pending);

// Commits the pending groups whose table carries the token and keeps the previous state of
// the others (logged by name); saves when a rewrite was pending.
std::expected<void, std::string> resolve_pending_materialization(const LearnContext& context, LearnState& state);

}  // namespace drel::sync
