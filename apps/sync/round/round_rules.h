#pragma once
// The round's bookkeeping rules, apart from any thread or store: how an engine failure or
// success changes the retry state, and when collection turns urgent. Time is passed in.
#include <cstdint>
#include <optional>

#include "drel-sync/engine/round_types.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-sync/net/storage_backend.h"
#include "sync/local/state_file.h"

namespace drel::sync_service {

// The error says this program is too old for the store: it waits for an update rather
// than counting as a failure.
bool needs_newer_program(const sync::SyncError& error);

// Collect unreferenced objects before planning: the store was found full, or the account
// uses at least 90 % of its quota.
bool urgent_collection(bool quota_hit, const std::optional<sync::AccountUsage>& account);

// What a failed engine round leaves in the state: the failure count, the persisted retry
// time (backoff capped by the interval, a fixed pause for a full store) or a halt.
void record_engine_failure(SyncState& state, const sync::SyncError& error, std::uint64_t now,
                           std::uint32_t interval_min);

// What a successful engine round leaves: retry state cleared, and the full-store mark
// unless the round could not publish.
void record_engine_success(SyncState& state, const sync::RoundOptions& options, const sync::RoundOutcome& outcome);

// Store keys of the outcome's path lists and conflict copies as user-folder paths (a key
// without one stays as it is).
void keys_to_local_paths(sync::RoundOutcome& outcome, const sync::LocalNamespace& space);

inline constexpr std::uint64_t kQuotaPauseSecs = 1800;

}  // namespace drel::sync_service
