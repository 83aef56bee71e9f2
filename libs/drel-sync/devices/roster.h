#pragma once
// The library's device roster: every device id that has a device folder in the store, each
// with its record or the error that reading the record gave.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct RosterEntry {
  std::string id;
  SyncResult<DeviceInfo> info;
  bool operator==(const RosterEntry&) const = default;
};

// In ascending byte order of the ids, without duplicates.
using Roster = std::vector<RosterEntry>;

// Records read at most this many at a time.
inline constexpr std::size_t kRosterReadBatch = 8;

// Lists "devices/", then reads the records in batches of eight parallel reads. Only the
// listing fails the roster; each record's own failure stays in its entry.
SyncResult<Roster> fetch_device_list(StorageBackend& backend, const SecretKey& record_key);

// The display name of a group: the name in the group's record stamped latest, the smallest
// device id among equal stamps. None when no readable record names the group.
std::optional<std::string> latest_group_name(const Roster& roster, std::string_view group);

}  // namespace drel::sync
