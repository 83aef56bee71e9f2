#pragma once
// The working data of one round, shared by its reading, execution and publishing steps.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drel-sync/engine/key_space.h"
#include "drel-sync/engine/local_history.h"
#include "drel-sync/engine/plan.h"
#include "drel-sync/engine/round.h"

namespace drel::sync {

// One planned change of a file key.
struct PathChange {
  std::string path;
  Entry entry;
  std::optional<utils::Bytes> write;
  std::optional<utils::Bytes> upload;
  bool delete_local = false;
};

struct RoundContext {
  StorageBackend& backend;
  const LocalNamespace& space;
  LocalStore& store;
  RoundState& state;
  const RoundOptions& options;
  const RoundEnvironment& environment;
  const SecretKey& master;

  SecretKey files_key;
  std::string own;
  bool deflate_allowed = false;
  bool receive_only = false;
  std::optional<KeySpace> keys;

  LocalHashes local_hashes;
  std::map<std::string, utils::Bytes> local_bytes;
  std::set<std::string> oversized;
  std::vector<BlindPath> blind;
  std::vector<std::uint64_t> own_generations;
  std::vector<Manifest> manifests;
  std::map<std::string, Manifest> new_cache;
  std::vector<std::string> cached_devices_at_start;
  std::uint64_t clock = 0;
  // This device's newest manifest in the store, whole, when it reads and is this device's;
  // `own_unsaved` when its generation is newer than the saved one (the state of that round
  // was lost).
  std::optional<Manifest> own_newest;
  bool own_unsaved = false;
  std::optional<AncestryIndex> ancestry;  // built when first needed

  std::vector<PathPlan> plans;
  std::vector<std::string> held_back;
  std::vector<PathChange> changes;
  std::vector<FileWrite> local_only_copies;
  std::set<std::string> copy_keys;
  std::set<std::string> presigned;  // blob keys whose reads are signed
  RoundOutcome outcome;

  void warn(std::string text) { outcome.warnings.push_back(std::move(text)); }
  const AncestryIndex& ancestry_index();
};

// Phase one: header gate, urgent collection, local scan, manifests, plans and the guard.
SyncResult<void> read_and_plan(RoundContext& round);
// Phase two: every plan becomes changes, conflict copies and outcome entries.
SyncResult<void> execute_plans(RoundContext& round);
// Local apply, uploads, the next manifest, the new state and the final collection.
SyncResult<void> apply_and_publish(RoundContext& round);

// Fetches and opens the blob of a content hash; none (with a warning) when it is missing or
// damaged. Storage errors and blobs of a newer format end the round.
SyncResult<std::optional<utils::Bytes>> fetch_blob(RoundContext& round, const std::string& hash);

}  // namespace drel::sync
