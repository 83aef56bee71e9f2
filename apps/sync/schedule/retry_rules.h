#pragma once
// What rounds leave in the persisted retry state, apart from any thread or store: how an engine
// failure or success changes it, and lifting a halt. Time is passed in.
#include <cstdint>
#include <optional>

#include "drel-sync/engine/round_types.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/net/storage_backend.h"
#include "sync/local/state_file.h"

namespace drel::sync_service {

// The error says this program is too old for the store: it waits for an update rather
// than counting as a failure.
bool needs_newer_program(const sync::SyncError& error);

// What a failed engine round leaves in the state: the failure count, the persisted retry
// time (backoff capped by the interval, a fixed pause for a full store) or a halt.
void record_engine_failure(SyncState& state, const sync::SyncError& error, std::uint64_t now,
                           std::uint32_t interval_min);

// What a successful engine round leaves: retry state cleared, and the full-store mark
// unless the round could not publish.
void record_engine_success(SyncState& state, const sync::RoundOptions& options, const sync::RoundOutcome& outcome);

// Lifts a halt (not the unfinished group join, which only the group commands lift) and the
// persisted retry time.
void lift_halt(SyncState& state);

}  // namespace drel::sync_service
