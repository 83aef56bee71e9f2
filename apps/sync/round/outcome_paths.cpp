/*
 * Rewrites the store keys in a round's outcome in place, one by one, as user-folder paths; list
 * order and length stay the same.
 */
#include "sync/round/outcome_paths.h"

#include <string>
#include <vector>

namespace drel::sync_service {
namespace {

// The key is replaced only when a path comes back, so a foreign group's key is still reported, not
// lost or blanked.
void to_local(std::string& key, const sync::LocalNamespace& space) {
  if (auto path = sync::remote_to_local_path(key, space)) key = std::move(*path);
}

void to_local(std::vector<std::string>& keys, const sync::LocalNamespace& space) {
  for (std::string& key : keys) to_local(key, space);
}

}  // namespace

void keys_to_local_paths(sync::RoundOutcome& outcome, const sync::LocalNamespace& space) {
  to_local(outcome.uploaded, space);
  to_local(outcome.downloaded, space);
  to_local(outcome.merged, space);
  to_local(outcome.deleted_local, space);
  to_local(outcome.deleted_remote, space);
  for (sync::RoundConflict& conflict : outcome.conflicts) {
    to_local(conflict.path, space);
    if (conflict.copy) to_local(*conflict.copy, space);
  }
}

}  // namespace drel::sync_service
