#include <chrono>

#include "sync/runner/device_id.h"
#include "sync/runner/event_handlers.h"
#include "sync/runner/round_schedule.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner.h"
#include "sync/runner/status.h"

namespace drel::sync_service {

void on_settings_frame(Runner& runner, ipc::SyncSettings settings) {
  // Settings identical in every field change nothing: no log, no save, no status.
  if (settings == runner.settings) return;

  runner.settings = std::move(settings);

  // The configuration was cleared and nothing has changed the state since: start over with
  // an id chosen from the new device name.
  if (runner.state_save_blocked) {
    ChosenDeviceId chosen = choose_device_id(runner.settings.device_name, runner.config.platform_device_name,
                                             runner.config.model_name, runner.config.portable);
    runner.sync_state = new_sync_state(chosen.id, chosen.source);
  }

  if (runner.round_running) {
    runner.halt_clear_requested = true;
  } else {
    lift_halt(runner.sync_state);
    save_sync_state(runner);
  }
  runner.next_round_at = std::chrono::steady_clock::now() + runner.config.request_delay;
  start_dirty_scan(runner);
  publish_status(runner);
}

}  // namespace drel::sync_service
