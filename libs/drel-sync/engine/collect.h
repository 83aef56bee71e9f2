#pragma once
// Blob collection: removes blobs that no device's manifest in the store references (its two
// newest, and the older ones a round that lost its state left behind) and that are old enough. Objects whose age the
// store cannot tell are kept. So is the newest version two devices' published lines of a key
// both descend from, though only their histories name it: the merge of those lines starts there.
#include <cstdint>
#include <string>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/engine/collection_memo.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

// The deleted keys in deletion order. `known_devices` are devices whose manifests this
// device has seen before; when one of them is missing from the listing (a store that lists
// partially), nothing is deleted. Any unreadable manifest also stops it before deleting.
// `seen`, when given, gets what a collection that ran to its end saw.
SyncResult<std::vector<std::string>> collect_blob_garbage(StorageBackend& backend, const SecretKey& sync_key,
                                                          std::uint64_t now, std::uint64_t age,
                                                          const std::vector<std::string>& known_devices = {},
                                                          CollectionMemo* seen = nullptr);

}  // namespace drel::sync
