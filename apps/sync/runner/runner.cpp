/*
 * Builds the runner in an order that matters: secrets, device id and saved state are read while
 * `config` is still whole, then the events and the configuration move in, and the watcher starts
 * last because its sink copies the runner's event sender.
 */
#include "sync/runner/runner.h"

#include "drel-utils/log.h"
#include "sync/runner/device_id.h"
#include "sync/runner/local_changes.h"

namespace drel::sync_service {

std::unique_ptr<Runner> runner_new(RunnerConfig config, EventSender events, SteadyTime now) {
  auto runner = std::make_unique<Runner>();

  // Secrets: a store that cannot be read leaves every secret absent and its message shown.
  if (config.secret_store) {
    LoadedSecrets loaded = load_secrets(*config.secret_store);
    runner->secrets = std::move(loaded.secrets);
    if (loaded.error) {
      utils::log_sync(*loaded.error);
      runner->secrets_error = std::move(loaded.error);
    }
  }

  // Device id: used only when no sync state exists yet.
  ChosenDeviceId chosen =
      choose_device_id(config.settings.device_name, config.platform_device_name, config.model_name, config.portable);
  LoadedState loaded = load_sync_state(config.state_dir, chosen.id, chosen.source);
  runner->sync_state = std::move(loaded.state);
  runner->state_read_failed = loaded.read_failed;

  runner->usage_cache = load_usage_cache(config.state_dir);
  runner->next_round_at = now + config.first_round_delay;

  runner->settings = config.settings;
  runner->events = std::move(events);
  // From here on `config` is moved from; later steps must read `runner->config`.
  runner->config = std::move(config);

  if (runner->config.watch_user_dir) {
    runner->watcher =
        watch_user_dir_logged(runner->config.user_dir, runner->local_only_dirs, user_dir_sink(runner->events));
  }
  return runner;
}

// Either flag leaves the file on disk as it is, and the call returns without a word, so callers
// cannot tell that nothing was written.
void save_sync_state(const Runner& runner) {
  if (runner.state_save_blocked || runner.state_read_failed) return;
  write_sync_state(runner.config.state_dir, runner.sync_state);
}

}  // namespace drel::sync_service
