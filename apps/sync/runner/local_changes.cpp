/*
 * Decides for a path the watcher reports whether it differs from what was last synced, and turns
 * the answer into a planned round in realtime mode or an entry in `scan.local_changes` otherwise.
 * A scan on its own thread builds that set afresh and reports over the event channel, so the
 * runner is changed only by the thread that handles events. Answers that come in while a scan runs
 * wait in `changed_during` and are laid over its result. The scan generation ties a result to the
 * scan that asked for it.
 */
#include "sync/runner/local_changes.h"

#include "drel-platform/named_thread.h"
#include "drel-sync/keys/file_categories.h"
#include "sync/local/change_scan.h"
#include "sync/local/relative_path.h"
#include "sync/local/settings_file.h"
#include "sync/local/user_file.h"
#include "sync/runner/runner.h"
#include "sync/runner/status.h"

namespace drel::sync_service {
namespace {

// Local changes only matter when a round could sync them.
bool local_changes_matter(const Runner& runner) {
  const auto& settings = runner.settings;
  return settings.enabled && settings.backend && !settings.backend->is_unknown() && runner.secrets.password &&
         runner.secrets.dek && runner.sync_state.identity_confirmed && !runner.sync_state.retry.halted;
}

// A device in no group is its own namespace: with an empty group and device "pc-1" the id is
// "pc-1". The single-path check and the change scan both take it from here, so they compare
// against the same remote keys.
sync::LocalNamespace namespace_of(const Runner& runner) {
  const SyncState& state = runner.sync_state;
  return {state.group.empty() ? state.device : state.group,
          runner.config.mobile ? sync::DeviceKind::Mobile : sync::DeviceKind::Desktop};
}

// A path with no entry, or with a deleted one, gives a default-constructed hash, so a new file
// simply compares as different.
sync::ContentHash synced_hash(const Runner& runner, const std::string& path) {
  auto entry = runner.sync_state.files.find(sync::local_to_remote_key(path, namespace_of(runner)));
  if (entry == runner.sync_state.files.end() || entry->second.deleted) return {};
  return entry->second.hash;
}

}  // namespace

// Works on a copy, so folders of content kinds that are off now do not pile up in
// `runner.local_only_dirs` and come back in once switched on.
sync::ExcludedPaths excluded_local_paths(const Runner& runner) {
  sync::ExcludedPaths excluded = runner.local_only_dirs;
  for (std::string& dir : excluded_content_dirs(runner.settings.content)) excluded.prefixes.push_back(std::move(dir));
  return excluded;
}

std::filesystem::path hash_cache_file(const Runner& runner) {
  // Without a state folder nothing is remembered (never a file in the working folder).
  if (runner.config.state_dir.empty()) return {};
  return runner.config.state_dir / kHashCacheFileName;
}

void on_local_change(Runner& runner, const std::string& path) {
  if (!local_changes_matter(runner)) return;
  if (!sync::is_syncable(path) || sync::is_under_any_prefix(excluded_content_dirs(runner.settings.content), path))
    return;
  // Hashing comes after the cheaper tests above, so ignored paths never cause a file read.
  CurrentHash current = current_file_hash(platform::system_file_system(), runner.config.user_dir, path);
  // A file too large to sync always differs; it is never one of the service's own writes.
  bool too_large = current.kind == CurrentHash::Kind::TooLarge;
  // Must come before anything is noted: otherwise a file the service has just written would count
  // as a user's change and could bring on another round.
  if (!too_large && runner.written_hashes->holds(path, current.hash.text())) return;
  bool changed = too_large || current.hash != synced_hash(runner, path);
  const SteadyTime now = runner.config.clock->now_steady();
  if (runner.settings.mode == ipc::SyncMode::Realtime) {
    // A file that matches its synced content plans nothing, but it does not withdraw a round
    // already planned either.
    if (changed) round_after_change(runner.schedule, now + runner.config.change_delay);
    return;
  }
  // Noted whatever `changed` says: a file put back to its synced content was still touched.
  note_change_during_round(runner.schedule);
  if (runner.scan.running) {
    // The latest note for a path wins. A `false` is kept too, because it must take the path out of
    // the result if the scan read the file earlier.
    runner.scan.changed_during[path] = changed;
    return;
  }
  // The main loop publishes the status once for the events it handled together.
  if (changed) {
    runner.scan.local_changes.insert(path);
  } else {
    runner.scan.local_changes.erase(path);
  }
}

void on_scan_done(Runner& runner, const ScanDone& done) {
  // An older scan's result must not clear `running`, since the newest scan has yet to report. With
  // generation 2 current, a result marked 1 ends here.
  if (!done.result || done.result->generation != runner.scan.generation) return;
  std::set<std::string> fresh(done.result->changed.begin(), done.result->changed.end());
  std::map<std::string, bool> notes = std::move(runner.scan.changed_during);
  // A moved-from map is valid but its content is unspecified; clearing makes it surely empty.
  runner.scan.changed_during.clear();
  // Notes override the scan: a result of {a, b} with the notes b=false and c=true becomes {a, c}.
  for (const auto& [path, changed] : notes) {
    if (changed) {
      fresh.insert(path);
    } else {
      fresh.erase(path);
    }
  }
  runner.scan.running = false;
  if (fresh == runner.scan.local_changes) return;
  runner.scan.local_changes = std::move(fresh);
  publish_status(runner);
}

// Lost events name no paths, so the whole picture is in doubt. Realtime mode keeps no set of
// changes to rebuild and leaves the comparison to a round.
void on_user_dir_rescan(Runner& runner) {
  if (runner.settings.mode != ipc::SyncMode::Realtime) {
    start_dirty_scan(runner);
    return;
  }
  if (local_changes_matter(runner)) want_round_after_change(runner);
}

void want_round_after_change(Runner& runner) {
  round_after_change(runner.schedule, runner.config.clock->now_steady() + runner.config.change_delay);
}

void start_dirty_scan(Runner& runner) {
  // Raising the generation also disowns a result already waiting in the channel, which the cancel
  // flag can no longer stop.
  ++runner.scan.generation;
  runner.scan.changed_during.clear();
  if (runner.scan.cancel) runner.scan.cancel->store(true);
  runner.scan.cancel = nullptr;
  // Checked only after the old scan is cancelled, so a switch to realtime ends a running scan and
  // forgets its findings.
  if (runner.settings.mode == ipc::SyncMode::Realtime) {
    runner.scan.running = false;
    runner.scan.local_changes.clear();
    return;
  }
  runner.scan.running = true;
  ChangeScanJob job;
  // The closure holds its own sender, so the scan thread has no need to reach into the runner.
  job.send = [events = runner.events](std::shared_ptr<ChangeScanResult> result) {
    return events.send(ScanDone{std::move(result)});
  };
  job.root = runner.config.user_dir;
  job.group = namespace_of(runner).group_id;
  job.mobile = runner.config.mobile;
  job.excluded = excluded_local_paths(runner);
  job.generation = runner.scan.generation;
  job.files = runner.sync_state.files;
  job.hash_cache = hash_cache_file(runner);
  job.clock = runner.config.clock;
  // Taken before the job moves into the thread's closure; afterwards `job` no longer holds the
  // flag.
  runner.scan.cancel = job.cancel;
  // The thread owns its job and reports through the channel; nobody joins it. When it cannot
  // start, no result comes and the end of the next round resets the scan state.
  auto thread = platform::start_named_thread("sync-dirty-scan", [job = std::move(job)] { scan_local_changes(job); });
  if (thread) thread->detach();
}

// Both handlers only post events through their own copy of the sender, whichever thread calls
// them.
UserDirSink user_dir_sink(const EventSender& events) {
  return {[events](std::string path) { return events.send(UserDirChanged{std::move(path)}); },
          [events] { return events.send(UserDirRescan{}); }};
}

UserFolderStore make_group_folder_store(const Runner& runner) {
  return UserFolderStore({runner.config.user_dir, excluded_local_paths(runner), runner.config.core,
                          runner.written_hashes, std::make_shared<std::atomic<bool>>(false)});
}

}  // namespace drel::sync_service
