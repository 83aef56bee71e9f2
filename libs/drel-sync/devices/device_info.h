#pragma once
// A device's record about itself, "devices/{id}/info" in the store: its name, platform,
// program version and group, sealed under the record subkey of the sync key. Together the
// records of all devices are the library's device roster.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/random.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/device_kind.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

// What this program publishes about itself (peers key on these exact texts).
inline constexpr std::string_view kOwnPlatform = "windows";
inline constexpr std::string_view kOwnAppVersion = "0.136.0";
inline constexpr std::string_view kFilesCapability = "files";

struct DeviceInfo {
  std::string name;
  std::string platform;
  std::string app_version;
  std::vector<std::string> caps;
  std::uint64_t last_seen = 0;  // Unix seconds
  std::string group;
  std::string group_name;
  std::uint64_t group_name_at = 0;  // Unix seconds, 0 for never
  std::uint32_t level = 1;          // highest store format level the publisher handles
  bool operator==(const DeviceInfo&) const = default;
};

// Mobile exactly when the platform is "android".
DeviceKind device_kind_of(const DeviceInfo& info);
// Published by a program that cannot follow the current store format level.
bool is_outdated(const DeviceInfo& info);

// Compact JSON, the nine members in their fixed order.
std::string device_info_to_text(const DeviceInfo& info);
// The first five members are required, the last four default; a repeated member or a wrong
// type is refused; unknown members are ignored. The error is the reader's message.
std::expected<DeviceInfo, std::string> device_info_from_text(std::string_view text);

// Seals the record (never deflated) and puts it under the device's "info" key. A bad id
// fails with Local before any request.
SyncResult<void> write_device_info(StorageBackend& backend, const SecretKey& record_key, std::string_view device,
                                   const DeviceInfo& info, platform::Random& random = platform::system_random());

// Absent: Local "该设备没有设备信息"; not opening: Crypto; not parsing: Crypto Format
// "设备信息: {}". The id is not checked here: callers pass listed or checked ids.
SyncResult<DeviceInfo> read_device_info(StorageBackend& backend, const SecretKey& record_key, std::string_view device);

}  // namespace drel::sync
