#pragma once
// A device's folder in the store as a whole: whether an id is taken, deleting everything a
// device stored there, and the devices that own a learning lane.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

// True when the device folder of `device` holds any object. A bad id fails with Local
// before any request.
SyncResult<bool> device_id_in_use(StorageBackend& backend, std::string_view device);

// What this installation remembers of its own last publication under an id: the nonce and
// generation of the last manifest it published, and the key to read manifests with.
struct OwnPublication {
  SecretKey files_key;
  std::string last_nonce;
  std::uint64_t gen = 0;
};

// As above, except that a folder whose newest manifest descends from this installation's
// own last publication is not counted as taken: its "prev" chain, followed through the
// generations still in the store, reaches the remembered nonce. Publications that ended
// before their state was saved therefore never make a device collide with itself, while a
// second installation under the same id still shows up. Without a remembered nonce it is
// the plain test.
SyncResult<bool> device_id_in_use(StorageBackend& backend, std::string_view device,
                                  const std::optional<OwnPublication>& own);

// Whether the newest of the device's manifests at `generations` (any order) descends from
// `own`'s remembered publication: each older generation still stored must be the "prev" of
// the one above it until the remembered nonce turns up. Unreadable manifests and broken
// links answer false; only a failed request is an error.
SyncResult<bool> descends_from_own(StorageBackend& backend, std::string_view device,
                                   std::vector<std::uint64_t> generations, const OwnPublication& own);

// Deletes every object of the device's folder, one at a time: the manifests oldest
// generation first, then everything else (the record among them) in key order. Checks the
// id and the format-level gate first; stops at the first failed deletion. The number of
// objects deleted.
SyncResult<std::uint64_t> delete_device_objects(StorageBackend& backend, std::string_view device);

}  // namespace drel::sync
