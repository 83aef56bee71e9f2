#pragma once
// What the dispatcher does with each kind of event. Each lives in its own file so that the
// settings change, the local-change path and the handling of background results grow
// independently.
#include <string>

#include "drel-sync-ipc/settings.h"
#include "sync/events/runner_event.h"

namespace drel::sync_service {

struct Runner;

// A "settings" frame with new settings.
void on_settings_frame(Runner& runner, ipc::SyncSettings settings);
// A path of the user folder that the watcher saw change.
void on_local_change(Runner& runner, const std::string& path);
// Results of background work.
void finish_round(Runner& runner, const RoundDone& done);
void on_usage_done(Runner& runner, const UsageDone& done);
void on_login_done(Runner& runner, const LoginDone& done);
void on_scan_done(Runner& runner, const ScanDone& done);
// The watcher lost events.
void on_user_dir_rescan(Runner& runner);

}  // namespace drel::sync_service
