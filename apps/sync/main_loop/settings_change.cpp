#include "sync/main_loop/settings_change.h"

#include <chrono>

#include "drel-sync/learn/stats_months.h"
#include "drel-utils/log.h"
#include "sync/identity/device_id.h"
#include "sync/identity/library_identity.h"
#include "sync/round_control/next_round.h"
#include "sync/round_control/round_cancel.h"
#include "sync/runner/device_publication.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/runner.h"
#include "sync/runner/runner_start.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/state_and_clock.h"
#include "sync/runner/status.h"
#include "sync/schedule/retry_rules.h"

namespace drel::sync_service {

void on_settings_frame(Runner& runner, ipc::SyncSettings settings) {
  // Settings identical in every field change nothing: no log, no save, no status.
  if (settings == runner.settings) return;

  // The stored identities follow the new storage's current text forms; a credential of
  // other storage goes (and a vendor token is revoked).
  if (upgrade_backend_ids(runner.secrets, settings.backend)) save_runner_secrets(runner);
  drop_foreign_credential(runner, settings.backend);

  const bool changed = backend_changed(runner.settings.backend, settings.backend);
  const bool stats_turned_off = runner.settings.content.stats && !settings.content.stats;
  const bool sync_turned_off = runner.settings.enabled && !settings.enabled;
  const std::optional<std::string> old_token = runner.key_check.token;

  runner.settings = std::move(settings);
  refresh_key_check(runner);
  const ipc::OfficialBackend* official = runner.settings.backend ? runner.settings.backend->official() : nullptr;

  // A login parked for exactly this account becomes the stored credential.
  if (official && runner.login.parked && runner.login.parked->account_id == official->account_id) {
    std::string token = std::move(runner.login.parked->access_token);
    runner.login.parked.reset();
    store_login_token(runner, std::move(token));
  }

  // The configuration was cleared and nothing has changed the state since: start over with
  // an id chosen from the new device name.
  if (runner.state_save_blocked) {
    ChosenDeviceId chosen = choose_device_id(runner.settings.device_name, runner.config.platform_device_name,
                                             runner.config.model_name, runner.config.portable);
    runner.sync_state = new_sync_state(chosen.id, chosen.source);
  }

  if (changed) runner.published_device_info.reset();
  // The vendor account status belongs to the vendor account the settings still select.
  if (!(official && !changed)) runner.usage.official_account.reset();

  const std::optional<std::string>& new_token = runner.key_check.token;
  if (old_token != new_token) restart_learning(runner.learning, read_learn_last_ok(runner, new_token));
  if (stats_turned_off) sync::remove_other_devices_stats(runner.config.user_dir);

  if (sync_turned_off) cancel_running_round(runner);
  if (runner.schedule.running) {
    ask_halt_lift(runner.schedule);
  } else {
    lift_halt(runner.sync_state);
    save_sync_state(runner);
  }
  schedule_round_soon(runner);
  start_dirty_scan(runner);
  publish_device_info(runner);
  publish_status(runner);
}

}  // namespace drel::sync_service
