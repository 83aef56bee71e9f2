/*
 * Builds the device's record afresh from current state, then compares it with the last one to
 * decide on a write.
 */
#include "sync/identity/device_record.h"

#include "drel-sync/remote/meta.h"
#include "sync/local/state_file.h"

namespace drel::sync_service {

sync::DeviceInfo build_device_info(std::string_view display_name, const SyncState& state, std::uint64_t now) {
  return sync::DeviceInfo{
      .name = std::string(display_name),
      .platform = std::string(sync::kOwnPlatform),
      .app_version = std::string(sync::kOwnAppVersion),
      .caps = {std::string(sync::kFilesCapability)},
      .last_seen = now,
      .group = state.group.empty() ? state.device : state.group,
      .group_name = state.group_name,
      .group_name_at = state.group_name_at,
      .level = sync::kOwnFormatLevel,
  };
}

bool device_info_due(const std::optional<sync::DeviceInfo>& last, const sync::DeviceInfo& next, bool hourly) {
  if (!last) return true;
  // Levelling the time in a copy lets the whole-record comparison cover every other field.
  sync::DeviceInfo same_time = *last;
  same_time.last_seen = next.last_seen;
  if (same_time != next) return true;
  // Compares hour numbers, not elapsed time: 7199 and 7200 give 1 and 2, so one second can be
  // enough.
  return hourly && last->last_seen / 3600 != next.last_seen / 3600;
}

}  // namespace drel::sync_service
