/*
 * Handles the commands that settle or change the device id this installation uses in the library,
 * and the one that removes a departed device's learning data. The identity changes open the store,
 * check the id against what is there, and finish with one shared commit step after the sync state
 * has its new values. Claiming and renaming prepare a copy of the state and install it late, so an
 * earlier error leaves the live one as it was. Whether the old id was really this device's own
 * decides if its remote objects are queued for retirement, and that must be determined before the
 * state is replaced.
 */
#include "sync/commands/identity_commands.h"

#include <algorithm>

#include "drel-platform/clock.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/ids.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/commands/args.h"
#include "sync/commands/group_adoption.h"
#include "sync/commands/identity_helpers.h"
#include "sync/commands/join_support.h"
#include "sync/commands/learn_state.h"
#include "sync/commands/settings_backup.h"
#include "sync/commands/texts.h"
#include "sync/identity/library_identity.h"
#include "sync/round_control/next_round.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/status.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

Value identity_reply(const std::string& device, const std::string& group) {
  Value result = ok();
  result["device"] = device;
  result["group"] = group;
  return result;
}

// Whether the current id is this device's own, so that its objects may be retired.
bool owns_current_id(const Runner& runner) {
  return runner.sync_state.identity_confirmed && !is_device_id_collision(runner);
}

// Runs after the rename has taken effect, so a failure is logged and does not turn the reply into
// an error. A successful result may still be empty, in which case there are no warnings to log.
void renumber_learning(Runner& runner, sync::StorageBackend& store, const sync::SecretKey& key, bool retire) {
  auto renumbered = renumber_learn_data(runner, store, key, retire);
  if (!renumbered) {
    utils::log_sync(utils::fill(command_text::kLogLearnRenumberFailed, renumbered.error()));
    return;
  }
  if (!*renumbered) return;
  for (const std::string& warning : **renumbered) {
    utils::log_sync(utils::fill(command_text::kLogLearnWarning, warning));
  }
}

bool device_in_group(const sync::Roster& roster, std::string_view device, std::string_view group) {
  return std::ranges::any_of(roster, [&](const sync::RosterEntry& entry) {
    // An entry whose record cannot be read has no known group and does not count as a match.
    return entry.id == device && entry.info && entry.info->group == group;
  });
}

}  // namespace

// Works on a copy of the state until the group's files are in place. The learning state is set up
// last, and its failure does not undo the claim.
CommandResult handle_claim_device(Runner& runner, const Value& args) {
  // A reference to the live state, not a copy. The old id, nonce and generation are read through
  // it below, which has to happen before the claimed state is moved in.
  const SyncState& state = runner.sync_state;
  auto dev = non_empty_text_arg(args, "dev");
  if (!dev) return fail(command_text::kMissingDev);
  // An unconfirmed device may claim the id it currently carries, since that id is not yet
  // established as its own.
  if (state.identity_confirmed && *dev == state.device) return fail(command_text::kCannotClaimSelf);
  // An id no device can have is refused before the backup, with the text the adoption gives.
  if (!sync::is_valid_device_id(*dev)) {
    return fail(user_text(sync::SyncError::local(utils::fill(command_text::kIdUnavailable, *dev))));
  }

  auto joined = open_joined_backend(runner);
  if (!joined) return fail(joined.error());
  sync::StorageBackend& store = *joined->store;
  auto roster = read_roster(store, joined->key);
  if (!roster) return fail(roster.error());
  const sync::DeviceKind kind = own_device_kind(runner);
  // Refuses only a readable record of the other kind. An id missing from the roster passes and is
  // left to the adoption, which needs a readable manifest.
  for (const sync::RosterEntry& entry : *roster) {
    if (entry.id == *dev && entry.info && sync::device_kind_of(*entry.info) != kind) {
      return fail_with(command_text::kOtherKind, *dev);
    }
  }
  // Has to be evaluated while the runner still holds the old identity.
  const bool owned = owns_current_id(runner);
  bool old_counted = false;
  if (owned) {
    auto lanes = sync::list_learn_lanes(store);
    if (!lanes) return fail(user_text(lanes.error()));
    // Notes whether the old id has a learning lane in the store. The learning setup at the end
    // receives this together with the claimed id.
    old_counted = lanes->contains(state.device);
  }

  UserFolderStore local = make_group_folder_store(runner);
  // Made even if no group files are adopted later. A claim that fails after this point leaves the
  // backup behind but the state unchanged.
  if (auto backup = backup_local_settings(runner.config.user_dir, local, runner.config.clock->unix_seconds());
      !backup) {
    return fail(backup.error());
  }
  SyncState claimed = state;
  auto adopted_group = adopt_device_identity(store, claimed, joined->key, *dev);
  if (!adopted_group) return fail(user_text(adopted_group.error()));
  std::string group = *adopted_group;

  // Files are adopted when the roster shows the device in this group, or when the group's number
  // is free. Otherwise the device moves to a free number and no files are fetched: if a stranger
  // already uses "old", claiming "old" ends in "old-2".
  bool adopt = device_in_group(*roster, *dev, group);
  if (!adopt) {
    auto free = allocate_group_number(*roster, *dev, *dev, std::nullopt);
    if (!free) return fail(free.error());
    adopt = *free == group;
    if (!adopt) {
      set_state_group(claimed, *free);
      group = *free;
    }
  }
  if (adopt) {
    // Lets a failed adoption record a halt if it had already changed local settings.
    const SettingsSnapshot before = snapshot_local_settings(runner);
    auto adopted = adopt_group_files(store, local, claimed, joined->key, sync::LocalNamespace{group, kind}, false);
    if (!adopted) return fail(record_join_failure(runner, before, user_text(adopted.error())));
  }

  claimed.identity_confirmed = true;
  clear_join_halt(claimed);
  // The old id joins the retirement list with its last nonce and generation. An id that was not
  // owned is left out, because the objects under it may be another device's.
  if (owned) {
    claimed.retired_ids = state.retired_ids;
    claimed.retired_ids.push_back(RetiredId{state.device, state.last_nonce, state.gen});
  }
  runner.sync_state = std::move(claimed);

  // The result is checked after the commit on purpose: the new identity must be saved even when
  // the learning setup fails, and the reply then reports the claim together with that failure.
  auto learn = init_learn_state(runner, sync::LearnStart::claim(*dev, old_counted), store);
  reload_learn_state(runner);
  commit_identity_change(runner);
  utils::log_sync(utils::fill(command_text::kLogClaimed, *dev, group));
  if (!learn) return fail_with(command_text::kClaimedButLearn, *dev, learn.error());
  Value result = ok();
  result["device"] = *dev;
  result["group"] = group;
  return result;
}

CommandResult handle_rename_device(Runner& runner, const Value& args) {
  SyncState& state = runner.sync_state;
  auto id = non_empty_text_arg(args, "id");
  if (!id) return fail(command_text::kMissingId);
  if (*id == state.device) return fail(command_text::kSameId);

  auto joined = open_joined_backend(runner);
  if (!joined) return fail(joined.error());
  sync::StorageBackend& store = *joined->store;
  if (auto gate = sync::check_format_levels(store, false); !gate) return fail(user_text(gate.error()));
  // A learning lane alone is enough to make an id count as taken, even without a device record.
  auto taken = device_number_taken(store, *id);
  if (!taken) return fail(taken.error());
  if (*taken) return fail_with(command_text::kIdUnavailable, *id);

  const std::string old = state.device;
  // Read before the state is replaced. It governs both the retirement list and what happens to the
  // old learning lane.
  const bool retire = owns_current_id(runner);
  SyncState changed = state;
  // The device stays in the group named after its old id.
  if (changed.group.empty()) changed.group = old;
  // Puts the old id on the copy's retirement list and resets its generation and nonce, as the new
  // id starts its own manifest chain.
  if (auto switched = switch_device_id(store, changed, *id); !switched) {
    return fail(user_text(switched.error()));
  }
  // Objects under an id that was never this device's belong to another device.
  if (!retire) std::erase_if(changed.retired_ids, [&](const RetiredId& r) { return r.id == old; });
  state = std::move(changed);

  // The runner already holds the new id at this point, which the renumbering relies on to publish
  // under it.
  if (load_sync_key(runner.secrets)) renumber_learning(runner, store, joined->key, retire);
  commit_identity_change(runner);
  utils::log_sync(utils::fill(command_text::kLogRenamed, *id));
  Value result = ok();
  result["device"] = *id;
  return result;
}

CommandResult handle_purge_device(Runner& runner, const Value& args) {
  auto device = non_empty_text_arg(args, "device");
  if (!device) return fail(command_text::kMissingDevice);
  if (*device == runner.sync_state.device) return fail(command_text::kCannotPurgeSelf);

  auto joined = open_joined_backend(runner);
  if (!joined) return fail(joined.error());
  sync::StorageBackend& store = *joined->store;
  auto roster = read_roster(store, joined->key);
  if (!roster) return fail(roster.error());
  // Matches on the id alone, so a device whose record is unreadable but which is still listed
  // cannot be purged.
  if (std::ranges::any_of(*roster, [&](const sync::RosterEntry& entry) { return entry.id == *device; })) {
    return fail_with(command_text::kStillInRoster, *device);
  }

  std::uint64_t removed = 0;
  // With a key check token the purge also covers this device's own learning records of the other
  // one. Without it, just the remote lane is deleted.
  if (runner.key_check.token) {
    auto purged = purge_device_learn_data(runner, store, *device);
    if (!purged) return fail(purged.error());
    removed = *purged;
  } else {
    auto deleted = sync::delete_learn_lane(store, *device);
    if (!deleted) return fail(user_text(deleted.error()));
    removed = *deleted;
  }

  // Done after the deletion, so a failed purge returns earlier and the device stays in the list of
  // removed devices that still have data.
  refresh_removed_devices(runner, store, *roster);
  // Resetting the last success and scheduling a round makes learning run again soon against the
  // changed set of lanes.
  forget_learning_success(runner.learning);
  schedule_round_soon(runner);
  utils::log_sync(utils::fill(command_text::kLogPurged, *device, removed));
  Value result = ok();
  result["removed"] = removed;
  return result;
}

CommandResult handle_confirm_identity(Runner& runner, const Value&) {
  SyncState& state = runner.sync_state;
  // A repeated call is answered from the state without opening the store. An empty group is
  // reported as the device id it stands for.
  if (state.identity_confirmed) return identity_reply(state.device, state.group.empty() ? state.device : state.group);

  auto joined = open_joined_backend(runner);
  if (!joined) return std::unexpected(joined.error());
  // May move the device to another id, so the group number and the reply below must read the id
  // afterwards. If a later step fails, the identity stays unconfirmed and the command can be run
  // again.
  if (auto allocated = allocate_device_number(runner, *joined->store, joined->key); !allocated) {
    return std::unexpected(allocated.error());
  }
  auto roster = read_roster(*joined->store, joined->key);
  if (!roster) return std::unexpected(roster.error());
  // There is no group to avoid here, so the group normally equals the device id and takes a number
  // only when another device uses that name.
  auto group = allocate_group_number(*roster, state.device, state.device, std::nullopt);
  if (!group) return std::unexpected(group.error());

  set_state_group(state, *group);
  state.group_name.clear();
  state.group_name_at = 0;
  state.identity_confirmed = true;
  commit_identity_change(runner);
  utils::log_sync(utils::fill(command_text::kLogIdentityConfirmed, *group));
  return identity_reply(state.device, *group);
}

}  // namespace drel::sync_service
