#pragma once
// The learning-data preparation of a round: the store header's format gate (a newer store
// format keeps learning data out, or receive-only), then the learning steps' own preparation.
#include "drel-sync/net/storage_backend.h"
#include "sync/round/round_job.h"

namespace drel::sync_service {

// Whether the learning round may run after the file round; a failure is put into `outcome`.
bool prepare_learning(RoundJob& job, sync::StorageBackend& backend, LearnOutcome& outcome);

}  // namespace drel::sync_service
