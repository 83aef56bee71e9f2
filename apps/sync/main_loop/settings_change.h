#pragma once
// What the runner does with a "settings" frame.
#include "drel-sync-ipc/settings.h"

namespace drel::sync_service {

struct Runner;

// Takes new settings: the stored credential, a parked login, the learning schedule and the
// next round follow them; unchanged settings change nothing.
void on_settings_frame(Runner& runner, ipc::SyncSettings settings);

}  // namespace drel::sync_service
