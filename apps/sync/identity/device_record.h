#pragma once
// This device's own record in the store: building it from the settings and the sync state,
// and deciding whether it must be written again.
#include <cstdint>
#include <optional>
#include <string_view>

#include "drel-sync/devices/device_info.h"

namespace drel::sync_service {

struct SyncState;

inline constexpr std::string_view kDeviceInfoWriteFailedText = "写设备信息失败: {}";

// The record for `now` (Unix seconds): the display name, this program's platform, version
// and format level, and the group ("device" while the group is empty).
sync::DeviceInfo build_device_info(std::string_view display_name, const SyncState& state, std::uint64_t now);

// Whether `next` must be written: no record yet, or anything but the time differs; with
// `hourly`, also when the clock hour of the time changed.
bool device_info_due(const std::optional<sync::DeviceInfo>& last, const sync::DeviceInfo& next, bool hourly);

}  // namespace drel::sync_service
