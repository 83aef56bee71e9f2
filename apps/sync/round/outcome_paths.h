#pragma once
// The engine names files by their store keys; the round reports them by user-folder path.
#include "drel-sync/engine/round_types.h"
#include "drel-sync/keys/file_categories.h"

namespace drel::sync_service {

// Store keys of the outcome's path lists and conflict copies as user-folder paths (a key
// without one stays as it is).
void keys_to_local_paths(sync::RoundOutcome& outcome, const sync::LocalNamespace& space);

}  // namespace drel::sync_service
