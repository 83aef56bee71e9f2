/*
 * Detects whether a failed group join changed the local settings files, and answers which kinds of
 * device are in a group. A caller takes a snapshot before adopting files and passes it to
 * record_join_failure if the adoption fails. A difference there sets a halt in the sync state,
 * which clear_join_halt later removes.
 */
#include "sync/commands/join_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "drel-sync/devices/device_info.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/sha256.h"
#include "sync/commands/texts.h"
#include "sync/local/halt.h"
#include "sync/local/user_file.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner.h"
#include "sync/runner/state_and_clock.h"

namespace drel::sync_service {
namespace {

// A file that cannot be opened or hashed gives "", so it keeps its place in the snapshot, and
// turning unreadable counts as a change.
std::string content_hash(const Runner& runner, const std::string& path) {
  platform::FileSystem& fs = platform::system_file_system();
  auto opened = open_user_file(fs, runner.config.user_dir, path);
  if (!opened || !*opened) return "";
  auto hash = hash_stream((*opened)->fd.get());
  return hash ? *hash : "";
}

}  // namespace

SettingsSnapshot snapshot_local_settings(const Runner& runner) {
  UserFolderStore store = make_group_folder_store(runner);
  auto scanned = store.scan_files();
  if (!scanned) return {};
  SettingsSnapshot snapshot;
  for (const std::string& path : scanned->paths.rest()) {
    if (sync::file_category(path) == sync::FileCategory::Group) snapshot.emplace_back(path, content_hash(runner, path));
  }
  // Snapshots are compared element by element, so without a fixed order the same files scanned
  // differently would look changed.
  std::ranges::sort(snapshot);
  return snapshot;
}

std::string record_join_failure(Runner& runner, const SettingsSnapshot& before, std::string_view failure) {
  // An added, removed or rewritten settings file makes the snapshots differ; if none did, only the
  // failure text is returned and no halt is set.
  if (snapshot_local_settings(runner) == before) return std::string(failure);
  utils::log_sync(utils::fill(command_text::kLogJoinPartlyFailed, failure));
  runner.sync_state.retry.halted = Halt::group_join_unfinished();
  runner.sync_state.retry.last_error = std::string(kGroupJoinHaltText);
  save_sync_state(runner);
  return utils::fill(command_text::kJoinFailedWith, kGroupJoinHaltText, failure);
}

void clear_join_halt(SyncState& state) {
  // Has to be tested before the halt is reset below. The error text of any other halt is kept.
  if (state.retry.halted == Halt::group_join_unfinished()) state.retry.last_error.reset();
  state.retry.halted.reset();
  state.retry.next_at = 0;
}

bool same_kind_group_member(const sync::Roster& roster, const std::optional<std::string>& own, std::string_view group,
                            sync::DeviceKind kind) {
  return std::ranges::any_of(roster, [&](const sync::RosterEntry& entry) {
    // Without `own`, every roster entry is considered.
    if (own && entry.id == *own) return false;
    return entry.info && entry.info->group == group && sync::device_kind_of(*entry.info) == kind;
  });
}

sync::DeviceKind own_device_kind(const Runner& runner) {
  return runner.config.mobile ? sync::DeviceKind::Mobile : sync::DeviceKind::Desktop;
}

}  // namespace drel::sync_service
