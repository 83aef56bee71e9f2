#pragma once
// A simulated device for engine tests: its own user folder (in memory), its own sync state
// and id, sharing one store and one sync key with the other devices of the library.
#include <string>

#include "backends/memory_apply_journal.h"
#include "backends/memory_base_cache_folder.h"
#include "backends/memory_local_store.h"
#include "backends/memory_unfinished_puts.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/round.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/sha256.h"

namespace drel::test {

inline sync::SecretKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return sync::SecretKey(bytes);
}

// The store key of the blob that holds `content` in a library of `key`.
inline std::string blob_key_of(std::string_view content, const sync::SecretKey& key = test_key(1)) {
  auto files = sync::derive_subkey(key, sync::SubkeyPurpose::Files);
  return sync::blob_key(sync::object_name(files, utils::sha256_hex(utils::as_bytes(content))));
}

struct Device {
  explicit Device(std::string id, sync::SecretKey key = test_key(1), std::string group = "g")
      : key(key), space{std::move(group), sync::DeviceKind::Desktop} {
    state.device = std::move(id);
  }

  sync::SyncResult<sync::RoundOutcome> sync(sync::StorageBackend& backend, std::uint64_t now = 1'700'000'000,
                                            bool confirm_deletions = false) {
    sync::RoundOptions options;
    options.group = space.group_id;
    options.now = now;
    options.deletions_confirmed = confirm_deletions;
    return sync_with(backend, options);
  }

  sync::SyncResult<sync::RoundOutcome> sync_with(sync::StorageBackend& backend, sync::RoundOptions options) {
    options.group = space.group_id;
    options.mobile = space.kind == sync::DeviceKind::Mobile;
    sync::RoundEnvironment environment;
    environment.journal = &journal;
    environment.collection_memo = &collection_memo;
    environment.own_publication = &own_publication;
    environment.unfinished_puts = &unfinished_puts;
    // Read from its folder each round, as the service does.
    sync::BaseCache bases(kept_bases);
    environment.base_cache = &bases;
    return sync::sync_round(backend, space, folder, state, key, options, environment);
  }

  const std::string& id() const { return state.device; }

  sync::SecretKey key;
  sync::LocalNamespace space;
  MemoryLocalStore folder;
  sync::RoundState state;
  MemoryApplyJournal journal;                               // beside the state, and kept when the state is lost
  std::optional<sync::CollectionMemo> collection_memo;      // likewise
  std::optional<sync::OwnPublicationMemo> own_publication;  // in memory between rounds
  MemoryBaseCacheFolder kept_bases;                         // beside the state, and kept when the state is lost
  MemoryUnfinishedPuts unfinished_puts;                     // likewise
};

}  // namespace drel::test
