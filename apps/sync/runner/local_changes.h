#pragma once
// How the runner keeps its picture of local changes: the watcher's paths, the change scan's
// results, a lost-events rescan, and the start of a change scan on its own thread.
#include <filesystem>
#include <string>
#include <vector>

#include "sync/events/runner_event.h"
#include "sync/local/user_dir_watch.h"
#include "sync/local/user_folder_store.h"

namespace drel::sync_service {

struct Runner;

// The service's own folders inside the user folder, then the folders of the switched-off
// content kinds.
sync::ExcludedPaths excluded_local_paths(const Runner& runner);

// The hash cache of the user folder's files, in the state folder (none without one).
std::filesystem::path hash_cache_file(const Runner& runner);

// Starts a change scan on thread "sync-dirty-scan" (none in realtime mode). A scan still
// running is cancelled: only the newest one reports.
void start_dirty_scan(Runner& runner);

// A path of the user folder that the watcher saw change.
void on_local_change(Runner& runner, const std::string& path);
// A change scan's result; one that a newer scan replaced is ignored.
void on_scan_done(Runner& runner, const ScanDone& done);
// The watcher lost events.
void on_user_dir_rescan(Runner& runner);

// A realtime round after the change delay: the user folder changed.
void want_round_after_change(Runner& runner);

// Where the watcher's handler delivers: the runner's event channel.
UserDirSink user_dir_sink(const EventSender& events);

// The store of the device-group and conflict commands: the runner's user folder, excluded
// paths, core link and written hashes, with a cancel flag nothing sets.
UserFolderStore make_group_folder_store(const Runner& runner);

}  // namespace drel::sync_service
