/*
 * Runs one sync round as three phases over a shared RoundContext, each leaving its results there
 * for the next, and the first error ends the round.
 */
#include "drel-sync/engine/round.h"

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/round_context.h"

namespace drel::sync {

SyncResult<RoundOutcome> sync_round(StorageBackend& backend, const LocalNamespace& space, LocalStore& store,
                                    RoundState& state, const SecretKey& key, const RoundOptions& options,
                                    const RoundEnvironment& environment) {
  // Positional: the values follow the order of RoundContext's leading reference members, so `key`
  // binds to `master`.
  RoundContext round{backend, space, store, state, options, environment, key};
  round.files_key = derive_subkey(key, SubkeyPurpose::Files);
  round.own = state.device;
  std::filesystem::path spill = environment.spill_folder;
  if (spill.empty()) {
    std::error_code ignored;
    // The error_code overload returns an empty path on failure instead of throwing.
    spill = std::filesystem::temp_directory_path(ignored);
  }
  // `random` is dereferenced unchecked, so unlike the optional journal or caches it must not be
  // null.
  round.held.emplace(spill, environment.held_in_memory, *environment.random);
  // Copied before the phases run, since this round's manifests become the next cache.
  for (const auto& [device, manifest] : state.remote_cache) round.cached_devices_at_start.push_back(device);
  if (auto read = read_and_plan(round); !read) return std::unexpected(read.error());
  if (auto executed = execute_plans(round); !executed) return std::unexpected(executed.error());
  // The plans are now changes; a first sync of many files should not hold both to the end.
  std::vector<PathPlan>().swap(round.plans);
  if (auto published = apply_and_publish(round); !published) return std::unexpected(published.error());
  // A member isn't moved implicitly on return; without std::move the outcome would be copied.
  return std::move(round.outcome);
}

}  // namespace drel::sync
