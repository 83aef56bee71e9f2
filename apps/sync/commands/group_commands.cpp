/*
 * Handles the commands that change which settings group this device belongs to: naming the group,
 * joining another one, and leaving for a new one. A handler checks its arguments first and reports
 * a refusal before it opens the store or saves anything. Joining reads the roster, brings the
 * group's files into the user folder against a copy of the sync state, and installs that copy once
 * the adoption has succeeded. Leaving takes a group number from the roster and then edits the live
 * state directly, because nothing after that point can fail with an error reply.
 */
#include "sync/commands/group_commands.h"

#include <algorithm>

#include "drel-platform/clock.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/ids.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/commands/args.h"
#include "sync/commands/group_adoption.h"
#include "sync/commands/identity_helpers.h"
#include "sync/commands/join_support.h"
#include "sync/commands/settings_backup.h"
#include "sync/commands/texts.h"
#include "sync/runner/device_publication.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner.h"
#include "sync/runner/state_and_clock.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. A
// three-byte character such as 家 therefore counts as 1.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The name without surrounding white space, or the user text when it is too long.
std::expected<std::string, std::string> group_name(std::string_view given) {
  std::string name(utils::trim_unicode_whitespace(given));
  // The limit applies after trimming, so surrounding white space does not count towards it. An
  // empty result passes, which lets a caller clear the name.
  if (code_points(name) > command_text::kMaxGroupNameChars) {
    return std::unexpected(utils::fill(command_text::kNameTooLong, command_text::kMaxGroupNameChars));
  }
  return name;
}

}  // namespace

CommandResult handle_set_group_name(Runner& runner, const Value& args) {
  auto given = text_arg(args, "name");
  if (!given) return fail(command_text::kMissingName);
  auto name = group_name(*given);
  if (!name) return fail(name.error());

  SyncState& state = runner.sync_state;
  // An empty group stands for the group named after the device id. It is written out here so that
  // the name belongs to an explicit group.
  if (state.group.empty()) state.group = state.device;
  state.group_name = std::move(*name);
  // Strictly newer than before even within one second, so the other members take it.
  state.group_name_at = std::max(state.group_name_at + 1, wall_secs(runner));
  save_sync_state(runner);
  publish_device_info(runner);
  return ok();
}

CommandResult handle_join_group(Runner& runner, const Value& args) {
  // A missing or non-text group takes the same path as a malformed one and gets the same reply.
  const std::string group = text_arg(args, "group").value_or("");
  if (!sync::is_valid_device_id(group)) {
    return std::unexpected(utils::fill(command_text::kGroupUnavailable, group));
  }
  auto mode = text_arg(args, "mode");
  // An absent mode differs from both words, so this test refuses it as well. The comparison is
  // exact: "Theirs" is refused.
  if (mode != "theirs" && mode != "mine") return fail(command_text::kBadJoinMode);
  const bool keep_local = mode == "mine";

  auto joined = open_joined_backend(runner);
  if (!joined) return fail(joined.error());
  sync::StorageBackend& store = *joined->store;
  auto roster = read_roster(store, joined->key);
  if (!roster) return fail(roster.error());
  SyncState& state = runner.sync_state;
  const sync::DeviceKind kind = own_device_kind(runner);
  // A confirmed device's own record does not make it a member of the group it wants to join. An
  // unconfirmed device passes no id, because the record under its current id may belong to another
  // device.
  const std::optional<std::string> own =
      state.identity_confirmed ? std::optional<std::string>(state.device) : std::nullopt;
  if (!same_kind_group_member(*roster, own, group, kind)) {
    return std::unexpected(utils::fill(command_text::kNoSuchGroup, group));
  }
  // Must run before the state is copied below, since the allocation may change the device id that
  // the adoption works with.
  if (!state.identity_confirmed) {
    if (auto allocated = allocate_device_number(runner, store, joined->key); !allocated) {
      return fail(allocated.error());
    }
  }

  UserFolderStore local = make_group_folder_store(runner);
  if (!keep_local) {
    // In "theirs" mode local files are about to be overwritten or deleted, so a failed backup ends
    // the join while they are still untouched.
    if (auto backup = backup_local_settings(runner.config.user_dir, local, runner.config.clock->unix_seconds());
        !backup) {
      return fail(backup.error());
    }
  }
  // Taken before the first write, so that a failure can be judged by whether the local settings
  // really changed.
  const SettingsSnapshot before = snapshot_local_settings(runner);
  // The adoption edits this copy. If it fails, the live state keeps its old group and file
  // entries.
  SyncState changed = state;
  auto adopted = adopt_group_files(store, local, changed, joined->key, sync::LocalNamespace{group, kind}, keep_local);
  if (!adopted) return fail(record_join_failure(runner, before, user_text(adopted.error())));

  // The previous group's name must not follow the device, so it is cleared before the roster
  // supplies the joined group's name.
  changed.group_name.clear();
  changed.group_name_at = 0;
  adopt_group_name(changed, *roster);
  changed.identity_confirmed = true;
  clear_join_halt(changed);
  state = std::move(changed);
  commit_identity_change(runner);
  utils::log_sync(utils::fill(command_text::kLogJoined, group, adopted->written.size(), adopted->deleted.size()));
  Value result = ok();
  result["group"] = group;
  result["written"] = adopted->written.size();
  result["deleted"] = adopted->deleted.size();
  return result;
}

CommandResult handle_leave_group(Runner& runner, const Value& args) {
  SyncState& state = runner.sync_state;
  if (!state.identity_confirmed) return fail(command_text::kIdentityUnconfirmed);
  // Unlike when setting a name, a missing name is accepted here and gives an unnamed group.
  auto name = group_name(text_arg(args, "name").value_or(""));
  if (!name) return fail(name.error());

  auto joined = open_joined_backend(runner);
  if (!joined) return fail(joined.error());
  auto roster = read_roster(*joined->store, joined->key);
  if (!roster) return fail(roster.error());
  const std::string old_group = state.group.empty() ? state.device : state.group;
  // Passing the old group as the one to avoid makes the new number differ from it: leaving "pc"
  // gives "pc-2" when that is free.
  auto group = allocate_group_number(*roster, state.device, state.device, old_group);
  if (!group) return fail(group.error());

  set_state_group(state, *group);
  // Reads the name before the next line moves it away. An unnamed group gets stamp 0.
  state.group_name_at = name->empty() ? 0 : wall_secs(runner);
  state.group_name = std::move(*name);
  commit_identity_change(runner);
  utils::log_sync(utils::fill(command_text::kLogLeft, old_group, *group));
  Value result = ok();
  result["group"] = *group;
  return result;
}

}  // namespace drel::sync_service
