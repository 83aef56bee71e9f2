#pragma once
// This device's newest manifest as the store listed it when a round last found it to be the
// publication of the saved state. While a later listing shows the same object (same key,
// size and time) and the saved state still names it, a round has no need to fetch and open
// it again unless it has something to do: the manifest is then read before the round plans
// anything from it. Kept in memory by the caller between rounds; it only ever spares a read.
#include <cstdint>
#include <optional>
#include <string>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/engine/round_types.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct OwnPublicationMemo {
  std::uint64_t gen = 0;
  std::string nonce;
  ObjectEntry listed;

  bool operator==(const OwnPublicationMemo&) const = default;
};

// Fills an empty memo ahead of a round when the store's newest manifest of this device is the
// publication of `state`, as the round itself would on reading it. A process started anew
// then confirms it before its first round gathers anything: the manifest, as large as the
// folder's map, is not held beside the round's scan. Nothing is changed on any failure or
// doubt; the round reads the manifest itself, as it would have.
void confirm_own_publication(StorageBackend& backend, const SecretKey& master, const RoundState& state,
                             std::optional<OwnPublicationMemo>& memo);

}  // namespace drel::sync
