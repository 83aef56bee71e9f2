#pragma once
// Bringing this device's sync state (and, for a group change, its local settings files) in
// line with the store: every device's newest manifest, the current files of a group, and
// taking over the identity of another device of the library.
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/engine/local_store.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-sync/manifest.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync_service {

struct SyncState;

// The newest readable manifest of every device (the one before it when the newest cannot
// be read), in device id order. Devices without a readable one are left out.
sync::SyncResult<std::vector<sync::Manifest>> read_newest_manifests(sync::StorageBackend& store,
                                                                    const sync::SecretKey& files_key);

struct AdoptedFiles {
  std::vector<std::string> written;
  std::vector<std::string> deleted;
};

// Takes the group's current files: per group key the newest entry of any device. Unless
// `keep_local`, the user folder is made to match them in one batch (local group files the
// group lacks are deleted). The state's group entries are replaced and its group set only
// after the folder changed successfully.
sync::SyncResult<AdoptedFiles> adopt_group_files(sync::StorageBackend& store, sync::LocalStore& local, SyncState& state,
                                                 const sync::SecretKey& key, const sync::LocalNamespace& space,
                                                 bool keep_local);

// Replaces the state by a fresh, confirmed one for device `device`, continuing its manifest
// chain; the group comes from its record when that names a valid one. The group id.
sync::SyncResult<std::string> adopt_device_identity(sync::StorageBackend& store, SyncState& state,
                                                    const sync::SecretKey& key, std::string_view device);

// Whether the device folder holds a manifest of that device.
sync::StorageResult<bool> device_has_manifest(sync::StorageBackend& store, std::string_view device);

}  // namespace drel::sync_service
