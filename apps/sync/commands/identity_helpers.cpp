/*
 * Opens the store for a command, finds free device and group numbers by probing the store or the
 * roster, and moves the sync state onto them. allocate_device_number asks device_number_taken
 * about each candidate and hands the free one to switch_device_id, which checks the store once
 * more before it touches the state. Errors travel up as values, so a failed lookup ends a search
 * instead of passing for a free number. The changes stay in memory until a save;
 * commit_identity_change is the one function here that does it.
 */
#include "sync/commands/identity_helpers.h"

#include <algorithm>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/ids.h"
#include "drel-sync/learn/lane.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/commands/texts.h"
#include "sync/identity/library_identity.h"
#include "sync/round_control/next_round.h"
#include "sync/runner/device_publication.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/state_and_clock.h"
#include "sync/schedule/retry_rules.h"

namespace drel::sync_service {
namespace {

// Inclusive upper bound of both searches: the device search tries at most 998 numbers (2 to 999),
// the group search 999 (1 to 999).
constexpr std::uint64_t kMaxNumber = 999;

std::string id_unavailable(std::string_view id) { return utils::fill(command_text::kIdUnavailable, id); }

}  // namespace

std::expected<JoinedBackend, std::string> open_joined_backend(const Runner& runner) {
  // The key is loaded first, so a device without one is turned away before a backend is opened.
  auto key = load_sync_key(runner.secrets);
  if (!key) return std::unexpected(std::string(command_text::kNotJoined));
  auto store = open_backend(runner);
  if (!store) return std::unexpected(store.error());
  return JoinedBackend{*key, std::move(*store)};
}

std::expected<sync::Roster, std::string> read_roster(sync::StorageBackend& store, const sync::SecretKey& key) {
  auto roster = sync::fetch_device_list(store, sync::derive_subkey(key, sync::SubkeyPurpose::DeviceRecord));
  if (!roster) return std::unexpected(user_text(roster.error()));
  return std::move(*roster);
}

// Checks the id itself first and lists the lanes only when that finds nothing, because a lane can
// exist for a device that has no roster entry. An error from either lookup is returned as such and
// must not be read as "free", or two devices could end up under one id.
std::expected<bool, std::string> device_number_taken(sync::StorageBackend& store, std::string_view id,
                                                     const std::optional<sync::OwnPublication>& own) {
  auto in_use = sync::device_id_in_use(store, id, own);
  if (!in_use) return std::unexpected(user_text(in_use.error()));
  if (*in_use) return true;
  auto lanes = sync::list_learn_lanes(store);
  if (!lanes) return std::unexpected(user_text(lanes.error()));
  return lanes->contains(std::string(id));
}

std::expected<void, std::string> allocate_device_number(Runner& runner, sync::StorageBackend& store,
                                                        const sync::SecretKey& key) {
  SyncState& state = runner.sync_state;
  // A copy, not a reference: switch_device_id overwrites state.device, and the old id is still
  // needed afterwards for the retired list and the log line.
  const std::string base = state.device;
  // Manifests this installation published under its id before its state was saved are its
  // own, not a sign that another device holds the id.
  sync::OwnPublication own{sync::derive_subkey(key, sync::SubkeyPurpose::Files), state.last_nonce, state.gen};
  auto taken = device_number_taken(store, base, own);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return {};

  std::optional<std::string> free;
  // Starts at 2 because the plain id was checked above. If number 2 is taken and 3 is not, the
  // loop sets `free` on its second pass and stops. Candidates are checked without `own`, since
  // this state's nonce and generation belong to publications under the plain id.
  for (std::uint64_t n = 2; n <= kMaxNumber && !free; ++n) {
    std::string candidate = sync::numbered_device_id(base, n);
    auto candidate_taken = device_number_taken(store, candidate);
    if (!candidate_taken) return std::unexpected(candidate_taken.error());
    if (!*candidate_taken) free = std::move(candidate);
  }
  if (!free) return std::unexpected(utils::fill(command_text::kNoFreeDeviceNumber, base));
  if (auto switched = switch_device_id(store, state, *free); !switched) {
    return std::unexpected(user_text(switched.error()));
  }
  // The old id was never this device's: its objects belong to the device that took it.
  std::erase_if(state.retired_ids, [&](const RetiredId& retired) { return retired.id == base; });
  utils::log_sync(utils::fill(command_text::kLogDeviceNumberTaken, base, *free));
  return {};
}

std::expected<std::string, std::string> allocate_group_number(const sync::Roster& roster, std::string_view base,
                                                              std::string_view skip,
                                                              const std::optional<std::string>& avoid) {
  // Starts at 1, which stands for the plain base name. With base "desk", `avoid` "desk" and
  // another device in "desk-2", the passes for 1 and 2 fail and "desk-3" is returned.
  for (std::uint64_t n = 1; n <= kMaxNumber; ++n) {
    std::string candidate = sync::numbered_device_id(base, n);
    if (avoid && candidate == *avoid) continue;
    // Entries without a readable record cannot block a name, and the entry of `skip` is passed
    // over so that a device's own group does not count against it.
    bool taken = std::ranges::any_of(roster, [&](const sync::RosterEntry& entry) {
      return entry.id != skip && entry.info && entry.info->group == candidate;
    });
    if (!taken) return candidate;
  }
  return std::unexpected(std::string(command_text::kNoFreeGroupNumber));
}

// All checks come before the first assignment, so each error return leaves the state untouched.
// Learning lanes are not looked at here; a caller that cares about them asks device_number_taken
// first.
sync::SyncResult<void> switch_device_id(sync::StorageBackend& store, SyncState& state, std::string_view id) {
  if (!sync::is_valid_device_id(id)) return std::unexpected(sync::SyncError::local(id_unavailable(id)));
  auto in_use = sync::device_id_in_use(store, id);
  if (!in_use) return std::unexpected(in_use.error());
  if (*in_use) return std::unexpected(sync::SyncError::local(id_unavailable(id)));
  // Must run before the fields below are overwritten: the retired entry takes the old id together
  // with the last nonce and generation published under it.
  state.retired_ids.push_back(RetiredId{state.device, state.last_nonce, state.gen});
  state.device = std::string(id);
  // Nonce, digest and generation describe what was published under the old id, so the new id
  // starts without them.
  state.last_nonce.clear();
  state.published_digest.clear();
  state.gen = 0;
  return {};
}

void set_state_group(SyncState& state, std::string_view group) {
  state.group = std::string(group);
  // The prefix matches entries of every group, not just the previous one; entries outside
  // "groups/" stay.
  state.files.erase_if([](const auto& item) { return item.first.starts_with("groups/"); });
}

void refresh_removed_devices(Runner& runner, sync::StorageBackend& store, const sync::Roster& roster) {
  auto lanes = sync::list_learn_lanes(store);
  if (!lanes) {
    utils::log_sync(utils::fill(command_text::kLogRemovedScanFailed, user_text(lanes.error())));
    return;
  }
  std::vector<std::string> removed;
  for (const std::string& lane : *lanes) {
    // Only ids are compared, so a device whose record cannot be read still counts as listed and is
    // not reported as removed.
    bool listed = std::ranges::any_of(roster, [&](const sync::RosterEntry& entry) { return entry.id == lane; });
    // This device is left out explicitly, as its lane may exist while the roster has no entry for
    // it.
    if (!listed && lane != runner.sync_state.device) removed.push_back(lane);
  }
  runner.removed_with_data = std::move(removed);
}

void adopt_group_name(SyncState& state, const sync::Roster& roster) {
  // An empty group means the device is in the group named after its own id.
  const std::string& group = state.group.empty() ? state.device : state.group;
  const sync::DeviceInfo* newest = nullptr;
  for (const sync::RosterEntry& entry : roster) {
    if (entry.id == state.device || !entry.info || entry.info->group != group) continue;
    // The stamp must be strictly newer than the state's. With the state at 100 and entries at 100,
    // 120 and 120, the first is skipped and the last one's name is taken.
    if (entry.info->group_name_at <= state.group_name_at) continue;
    // Among equal stamps the later entry wins.
    if (newest == nullptr || entry.info->group_name_at >= newest->group_name_at) newest = &*entry.info;
  }
  if (newest == nullptr) return;
  // Name and stamp move together; a name copied without its stamp would be compared by the wrong
  // age next time.
  state.group_name = newest->group_name;
  state.group_name_at = newest->group_name_at;
}

void commit_identity_change(Runner& runner) {
  // Forgetting the published record comes before publish_device_info, and lifting the halt comes
  // before the save so that the saved state already reflects it.
  runner.published_device_info.reset();
  lift_halt(runner.sync_state);
  save_sync_state(runner);
  schedule_round_soon(runner);
  publish_device_info(runner);
}

}  // namespace drel::sync_service
