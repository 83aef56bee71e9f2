#pragma once
// This device's newest manifest as the store listed it when a round last found it to be the
// publication of the saved state. While a later listing shows the same object (same key,
// size and time) and the saved state still names it, a round has no need to fetch and open
// it again unless it has something to do: the manifest is then read before the round plans
// anything from it. Kept in memory by the caller between rounds; it only ever spares a read.
#include <cstdint>
#include <string>

#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct OwnPublicationMemo {
  std::uint64_t gen = 0;
  std::string nonce;
  ObjectEntry listed;

  bool operator==(const OwnPublicationMemo&) const = default;
};

}  // namespace drel::sync
