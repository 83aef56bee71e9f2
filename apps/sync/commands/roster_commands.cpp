/*
 * Answers the device list from two reads of the store, and removes one device's objects on
 * request. Listing runs the roster read beside a scan of learning lanes, updates the runner's list
 * of removed devices that still own data, takes over a newer group name and then builds one JSON
 * entry per roster record. Removal checks its arguments before it opens the store, deletes, and
 * then refreshes that same list if the key and the roster can be read.
 */
#include "sync/commands/roster_commands.h"

#include <set>
#include <system_error>
#include <thread>

#include "drel-sync/devices/device_folder.h"
#include "drel-sync/devices/roster.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/learn/lane.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/commands/args.h"
#include "sync/commands/identity_helpers.h"
#include "sync/commands/texts.h"
#include "sync/identity/library_identity.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/state_and_clock.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

// What the lane scan beside the roster read ended with.
struct LaneScan {
  std::optional<sync::SyncResult<std::set<std::string>>> lanes;  // none: the worker never finished
};

// Replaces the removed list with the lanes whose owner is neither in the roster nor this device; a
// scan that failed or never ran leaves the previous list standing. Lanes a, b and me with a roster
// of a, seen from device me, give b.
void take_lane_scan(Runner& runner, const sync::Roster& roster, const LaneScan& scan) {
  if (!scan.lanes) {
    utils::log_sync(utils::fill(command_text::kLogRemovedScanFailed, command_text::kRemovedScanCrashed));
    return;
  }
  if (!*scan.lanes) {
    utils::log_sync(utils::fill(command_text::kLogRemovedScanFailed, user_text(scan.lanes->error())));
    return;
  }
  std::set<std::string> listed;
  for (const auto& entry : roster) listed.insert(entry.id);
  std::vector<std::string> removed;
  for (const std::string& lane : **scan.lanes) {
    if (!listed.contains(lane) && lane != runner.sync_state.device) removed.push_back(lane);
  }
  runner.removed_with_data = std::move(removed);
}

Value device_entry(const Runner& runner, const sync::Roster& roster, const sync::RosterEntry& device) {
  const SyncState& state = runner.sync_state;
  // Self needs a confirmed identity, while removable below compares the id alone: an unconfirmed
  // device is shown as not self and still cannot be removed.
  const bool is_self = device.id == state.device && state.identity_confirmed;
  Value entry = Value::object();
  entry["id"] = device.id;
  entry["is_self"] = is_self;
  entry["removable"] = device.id != state.device;
  entry["readable"] = device.info.has_value();
  // An unreadable record still gets an entry, with blank fields and without level and outdated, so
  // its id stays visible and removable.
  if (!device.info) {
    for (const char* text : {"name", "platform", "app_version", "group", "group_name"}) entry[text] = "";
    entry["caps"] = Value::array();
    entry["last_seen"] = 0;
    return entry;
  }
  const sync::DeviceInfo& info = *device.info;
  entry["name"] = info.name;
  entry["platform"] = info.platform;
  entry["app_version"] = info.app_version;
  entry["caps"] = info.caps;
  entry["level"] = info.level;
  entry["outdated"] = sync::is_outdated(info);
  std::uint64_t last_seen = info.last_seen;
  // The published record can lag behind this device's own last success: 1000 in the roster and
  // 5000 in the state give 5000.
  if (is_self && state.last_ok) last_seen = std::max(last_seen, *state.last_ok);
  entry["last_seen"] = last_seen;
  entry["group"] = info.group;
  entry["group_name"] = sync::latest_group_name(roster, info.group).value_or("");
  return entry;
}

}  // namespace

CommandResult handle_list_devices(Runner& runner, const Value&) {
  auto key = load_sync_key(runner.secrets);
  if (!key) return fail(command_text::kNotJoined);
  auto opened = open_backend(runner);
  if (!opened) return std::unexpected(opened.error());
  sync::StorageBackend& store = **opened;

  // Devices removed from the roster may still own learning data; that listing runs beside
  // the roster read and only ever logs its failures.
  LaneScan scan;
  // Declared after scan, so on an early exit the thread is joined before the result it writes to
  // is destroyed.
  std::optional<std::jthread> worker;
  try {
    worker.emplace([&store, &scan] { scan.lanes = sync::list_learn_lanes(store); });
  } catch (const std::system_error&) {
    // No thread could be started: lanes stays empty, which take_lane_scan logs, and the listing
    // goes on without it.
    worker.reset();
  }
  auto roster = read_roster(store, *key);
  worker.reset();  // joins
  if (!roster) return fail(roster.error());
  take_lane_scan(runner, *roster, scan);

  const std::uint64_t stamp_before = runner.sync_state.group_name_at;
  adopt_group_name(runner.sync_state, *roster);
  // An unchanged stamp means no newer name was adopted, so listing devices does not write the
  // state file each time.
  if (runner.sync_state.group_name_at != stamp_before) save_sync_state(runner);

  Value devices = Value::array();
  for (const sync::RosterEntry& device : *roster) devices.push_back(device_entry(runner, *roster, device));
  Value result = Value::object();
  result["devices"] = std::move(devices);
  return result;
}

CommandResult handle_remove_device(Runner& runner, const Value& args) {
  if (!bool_arg(args, "confirm")) return fail(command_text::kConfirmRemove);
  auto dev = non_empty_text_arg(args, "dev");
  if (!dev) return fail(command_text::kMissingDev);
  if (*dev == runner.sync_state.device) return fail(command_text::kCannotRemoveSelf);
  auto opened = open_backend(runner);
  if (!opened) return std::unexpected(opened.error());
  sync::StorageBackend& store = **opened;

  auto removed = sync::delete_device_objects(store, *dev);
  if (!removed) return fail(user_text(removed.error()));
  utils::log_sync(utils::fill(command_text::kLogDeviceRemoved, *dev, *removed));

  // The objects are already gone, so a missing key or a failed roster read no longer changes the
  // answer.
  if (auto key = load_sync_key(runner.secrets)) {
    auto roster = read_roster(store, *key);
    if (roster) {
      refresh_removed_devices(runner, store, *roster);
    } else {
      utils::log_sync(utils::fill(command_text::kLogRosterFailed, roster.error()));
    }
  }
  Value result = ok();
  result["removed"] = *removed;
  return result;
}

}  // namespace drel::sync_service
