#pragma once
// The parts of a round that run after a successful engine round, each only when due. None
// of them fails the round: they log, or carry their outcome in their own result field.
#include "drel-sync/net/storage_backend.h"
#include "sync/round/round_job.h"

namespace drel::sync_service {

struct OptionalParts {
  RoundJob& job;
  sync::StorageBackend& backend;
  RoundResult& result;
};

// Are all devices able to follow the current store format? Raise the levels when they are.
FormatLevelOutcome check_format_level(OptionalParts& parts);
// The learning round, then the devices whose learning data this one holds but that have
// left the roster.
void run_learning_round(OptionalParts& parts);
// Deletes the store objects of this device's former ids whose last publication is still ours.
void remove_retired_ids(OptionalParts& parts);
// Writes this device's record: when forced, else only when the store has none.
void write_own_device_record(OptionalParts& parts);
// The usage report of the store.
void account_usage_of_store(OptionalParts& parts);

// Keep the retired id for a later round (true), or drop it (false).
bool delete_retired_id(sync::StorageBackend& backend, const sync::SecretKey& files_key, std::string_view own_device,
                       const RetiredId& retired);

}  // namespace drel::sync_service
