/*
 * Builds a runner in one pass and hands it out ready for its first round. Settings, event sender
 * and configuration go in first; the secrets come next, and the key check, sync state, learning
 * data and usage cache follow. The folder watcher and the schedule come last. Later steps read
 * what earlier ones left in the runner, so their order matters.
 */
#include "sync/runner/runner_start.h"

#include "drel-sync/learn/stats_months.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/identity/device_id.h"
#include "sync/identity/library_identity.h"
#include "sync/local/local_only_dirs.h"
#include "sync/local/own_state_files.h"
#include "sync/local/user_dir_watch.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/texts.h"
#include "sync/runner/token_revocation.h"

namespace drel::sync_service {

namespace {

// Secrets as read at start, then brought in line with the configured storage.
void load_runner_secrets(Runner& runner) {
  if (!runner.config.secret_store) return;
  LoadedSecrets loaded = load_secrets(*runner.config.secret_store);
  runner.secrets = loaded.secrets;
  if (loaded.error) {
    utils::log_sync(*loaded.error);
    // Kept, not just logged: while this error is set, save_runner_secrets sets the old blob aside
    // instead of replacing it.
    runner.secrets_error = std::move(loaded.error);
  }
  // Must run before the credential check below. An id in the older spelling, such as one with a
  // trailing slash in its URL, would otherwise count as other storage and cost the user the
  // password.
  if (upgrade_backend_ids(runner.secrets, runner.settings.backend)) {
    utils::log_sync(runner_text::kLogIdsUpgraded);
    save_runner_secrets(runner);
  }
  drop_foreign_credential(runner, runner.settings.backend);
}

// Needs runner.events and runner.local_only_dirs filled in, since both are passed on here.
void watch_user_folder(Runner& runner) {
  if (!runner.config.watch_user_dir) return;
  runner.watcher = watch_user_dir_logged(runner.config.user_dir, runner.local_only_dirs, user_dir_sink(runner.events));
}

}  // namespace

bool drop_foreign_credential(Runner& runner, const std::optional<ipc::Backend>& backend) {
  // Copied before the clearing call, which removes both from the secrets; the revocation still
  // needs the token and the id that tells whose it is.
  const std::optional<std::string> old_password = runner.secrets.password;
  const std::optional<std::string> old_backend_id = runner.secrets.backend_id;
  if (!clear_credentials_on_backend_change(runner.secrets, backend)) return false;
  utils::log_sync(runner_text::kLogCredentialDropped);
  // A vendor access token is revoked rather than only forgotten.
  if (old_password && old_backend_id && is_official_fingerprint(*old_backend_id)) {
    spawn_revoke_thread(runner, *old_password);
  }
  save_runner_secrets(runner);
  return true;
}

std::unique_ptr<Runner> runner_new(RunnerConfig config, EventSender events, SteadyTime now) {
  auto runner = std::make_unique<Runner>();
  // Settings and factory are copied out here because the whole configuration is moved into the
  // runner below. From then on only cfg may be read, not the parameter.
  runner->settings = config.settings;
  runner->events = std::move(events);
  runner->backend_factory = config.backend_factory;
  runner->config = std::move(config);
  const RunnerConfig& cfg = runner->config;

  load_runner_secrets(*runner);
  // Needs the loaded secrets, and sets the token that read_learn_last_ok is given below.
  refresh_key_check(*runner);

  // Device id: used only when no sync state exists yet.
  ChosenDeviceId chosen =
      choose_device_id(cfg.settings.device_name, cfg.platform_device_name, cfg.model_name, cfg.portable);
  LoadedState loaded = load_sync_state(cfg.state_dir, chosen.id, chosen.source);
  runner->sync_state = std::move(loaded.state);
  runner->state_read_failed = loaded.read_failed;

  restart_learning(runner->learning, read_learn_last_ok(*runner, runner->key_check.token));
  runner->usage.cache = load_usage_cache(cfg.state_dir);
  if (!cfg.state_dir.empty())
    *runner->own_publication = sync::read_own_publication_memo(cfg.state_dir / kOwnPublicationFile);
  // With statistics sync off, other machines' months left from earlier rounds must not be
  // shown as if they were still shared.
  if (!cfg.settings.content.stats) sync::remove_other_devices_stats(cfg.user_dir);

  LocalOnlyDirs own = find_local_only_dirs(cfg.user_dir, cfg.state_dir, program_dir());
  if (!own.candidates.empty()) {
    utils::log_sync(utils::fill(kLocalOnlyDirsText, quoted_list(own.candidates)));
  }
  // Has to be stored before the watcher starts, which takes this list. Only the candidates are
  // logged, while the full set is what the runner keeps.
  runner->local_only_dirs = std::move(own.all);
  watch_user_folder(*runner);

  set_next_round(runner->schedule, now + cfg.first_round_delay);
  return runner;
}

}  // namespace drel::sync_service
