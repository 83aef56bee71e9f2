/*
 * Writes this device's record to the store outside a round, on the calling thread. The checks on
 * the runner's state and the comparison with the last published record come before the backend is
 * opened, so a call with nothing new to write opens no store.
 */
#include "sync/runner/device_publication.h"

#include "drel-platform/clock.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/identity/device_choice.h"
#include "sync/identity/device_record.h"
#include "sync/identity/library_identity.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"

namespace drel::sync_service {

void publish_device_info(Runner& runner) {
  // A running round carries its own device record, so this write stays out of its way.
  if (runner.schedule.running || !runner.settings.enabled) return;
  const auto& backend = runner.settings.backend;
  if (!backend || backend->is_unknown() || !runner.secrets.dek || !runner.secrets.password) return;
  if (!key_confirmed(runner.settings, runner.secrets) || !runner.sync_state.identity_confirmed) return;
  if (runner.usage.official_account && runner.usage.official_account->usage.state != "active") return;

  auto now = static_cast<std::uint64_t>(runner.config.clock->unix_seconds());
  std::string name =
      display_device_name(runner.settings.device_name, runner.config.platform_device_name, runner.config.model_name);
  sync::DeviceInfo info = build_device_info(name, runner.sync_state, now);
  // plan_round passes true here for its hourly rewrite; this path passes false.
  if (!device_info_due(runner.published_device_info, info, false)) return;

  auto key = load_sync_key(runner.secrets);
  if (!key) return;
  auto store = open_backend(runner);
  if (!store) return;
  sync::SecretKey record_key = sync::derive_subkey(*key, sync::SubkeyPurpose::DeviceRecord);
  auto written = sync::write_device_info(**store, record_key, runner.sync_state.device, info);
  if (!written) {
    utils::log_sync(utils::fill(kDeviceInfoWriteFailedText, user_text(written.error())));
    return;
  }
  // Remembered only after a successful write, so a failed one is still due at the next call.
  runner.published_device_info = std::move(info);
}

}  // namespace drel::sync_service
