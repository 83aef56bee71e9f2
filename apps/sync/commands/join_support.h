#pragma once
// What joining a group and claiming a device share: detecting a half-rewritten settings
// folder, the halt it leaves behind, and who may share a group.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drel-sync/device_kind.h"
#include "drel-sync/devices/roster.h"

namespace drel::sync_service {

struct Runner;
struct SyncState;

// (path, content hash or "" when unreadable) of every local settings file, sorted.
using SettingsSnapshot = std::vector<std::pair<std::string, std::string>>;

SettingsSnapshot snapshot_local_settings(const Runner& runner);

// The reply text after a failed adoption. When the settings changed since `before`, the
// unfinished join is recorded as a halt (and saved) and the text says so.
std::string record_join_failure(Runner& runner, const SettingsSnapshot& before, std::string_view failure);

// Lifts any halt; the unfinished-join halt takes its error text with it.
void clear_join_halt(SyncState& state);

// Whether a device other than `own` has a readable record in `group` of the given kind.
bool same_kind_group_member(const sync::Roster& roster, const std::optional<std::string>& own, std::string_view group,
                            sync::DeviceKind kind);

sync::DeviceKind own_device_kind(const Runner& runner);

}  // namespace drel::sync_service
