#pragma once
// One sync round between this device's user folder and the encrypted store: read the
// header and every device's manifest, scan the folder, plan every file key, stop on a
// suspected mass deletion, then download and merge, upload new contents, publish the next
// manifest, apply all local changes in one batch and, when asked, collect old blobs.
// Nothing is written anywhere before the mass-deletion guard has passed, and the folder
// only after the manifest is out (conflict copies aside), so a failed put leaves it as it was.
// The engine's words (version, head, base, absorbed, line, unsettled, claim) are explained in
// README.md beside this header.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "drel-platform/clock.h"
#include "drel-platform/random.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/engine/apply_journal.h"
#include "drel-sync/engine/base_cache.h"
#include "drel-sync/engine/collection_memo.h"
#include "drel-sync/engine/local_store.h"
#include "drel-sync/engine/own_publication_memo.h"
#include "drel-sync/engine/round_types.h"
#include "drel-sync/engine/unfinished_puts.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

// Sources the round draws on; tests replace them.
struct RoundEnvironment {
  platform::Clock* clock = &platform::system_clock();     // elapsed time of long uploads
  platform::Random* random = &platform::system_random();  // nonces
  // Where downloaded contents waiting for the folder go once they pass `held_in_memory` in
  // total: the service's state folder. Empty means the system's temporary folder.
  std::filesystem::path spill_folder = {};
  std::uint64_t held_in_memory = 64ull * 1024 * 1024;
  // Where the round notes how far the folder got with its publication; none leaves the next
  // round in doubt about a publication whose state was lost.
  ApplyJournal* journal = nullptr;
  // What the last complete collection saw, kept by the caller between rounds and updated by
  // the round; none spares no collection.
  std::optional<CollectionMemo>* collection_memo = nullptr;
  // This device's newest manifest as last confirmed, kept by the caller between rounds and
  // updated by the round; none reads it every round.
  std::optional<OwnPublicationMemo>* own_publication = nullptr;
  // Where the round keeps the contents of files it merges three-way, for merges whose base
  // the store no longer has; none keeps nothing.
  BaseCache* base_cache = nullptr;
  // Where the round notes the contents it sets out to put until they are stored whole; none
  // trusts whatever the store holds under their names as far as its size tells.
  UnfinishedPuts* unfinished_puts = nullptr;
};

// Changes `state` in place as it goes: "pending" once uploads begin, every other field only
// when the round succeeds, or when the folder refuses the batch after the manifest went out
// (the state then records the publication, and each refused file's saved entry describes
// what the folder still holds).
// `space` is this device's group and platform kind, `store` its user folder.
SyncResult<RoundOutcome> sync_round(StorageBackend& backend, const LocalNamespace& space, LocalStore& store,
                                    RoundState& state, const SecretKey& key, const RoundOptions& options,
                                    const RoundEnvironment& environment = {});

}  // namespace drel::sync
