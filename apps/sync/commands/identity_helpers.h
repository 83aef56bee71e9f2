#pragma once
// What the identity, roster and group commands share: a store opened for a device that
// holds the library's key, free device and group numbers, moving the sync state to a new
// id or group, the list of removed devices that still own learning data, and the common
// end of every identity change.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/devices/device_folder.h"
#include "drel-sync/devices/roster.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync_service {

struct Runner;
struct SyncState;

struct JoinedBackend {
  sync::SecretKey key;
  std::unique_ptr<sync::StorageBackend> store;
};

// The sync key ("本机尚未加入加密同步" without a usable one) and a fresh store.
std::expected<JoinedBackend, std::string> open_joined_backend(const Runner& runner);

// The roster read with the record subkey of `key`; the error is the user text.
std::expected<sync::Roster, std::string> read_roster(sync::StorageBackend& store, const sync::SecretKey& key);

// Whether `id` has a device folder or a learning lane in the store. With `own`, the
// folder's own publications do not count (see device_id_in_use).
std::expected<bool, std::string> device_number_taken(sync::StorageBackend& store, std::string_view id,
                                                     const std::optional<sync::OwnPublication>& own = std::nullopt);

// Keeps the device id when it is free (its own earlier publications do not take it), else
// moves the state to the first free numbered id and logs it.
std::expected<void, std::string> allocate_device_number(Runner& runner, sync::StorageBackend& store,
                                                        const sync::SecretKey& key);

// The first of base, base-2, … base-999 that is not `avoid` and that no readable record
// of a device other than `skip` names as its group.
std::expected<std::string, std::string> allocate_group_number(const sync::Roster& roster, std::string_view base,
                                                              std::string_view skip,
                                                              const std::optional<std::string>& avoid);

// Moves the state to the free id `id`; the old id becomes a retired id. Local
// "设备号 {} 不可用" when the id is bad or taken. The state changes only on success.
sync::SyncResult<void> switch_device_id(sync::StorageBackend& store, SyncState& state, std::string_view id);

// Puts the state into group `group`, dropping the entries of the previous group's files.
void set_state_group(SyncState& state, std::string_view group);

// The lane owners that are neither in the roster nor this device; a failed listing is
// logged and leaves the list as it was.
void refresh_removed_devices(Runner& runner, sync::StorageBackend& store, const sync::Roster& roster);

// Copies a newer name of this device's group from the roster into the state.
void adopt_group_name(SyncState& state, const sync::Roster& roster);

// After every identity or group change: the own record is written again, a halt other than
// the unfinished join is lifted, the state saved and a round scheduled soon.
void commit_identity_change(Runner& runner);

}  // namespace drel::sync_service
