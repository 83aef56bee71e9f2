/*
 * Applies a configuration link in stages. settings_from_link and check_link_account change nothing
 * in the runner; they yield the settings and the credential that write_link_settings takes. That
 * function changes the settings file first, then the secrets, and the runner's settings last, so a
 * failed save has only the file and the secrets to undo. The stored backend fingerprint ties a
 * credential to its storage and decides both whether it can be reused and whether it is revoked
 * when replaced.
 */
#include "sync/commands/link_settings.h"

#include <system_error>

#include "drel-platform/atomic_file.h"
#include "drel-platform/secret_buffer.h"
#include "drel-platform/whole_file.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/commands/key_storage.h"
#include "sync/commands/texts.h"
#include "sync/identity/library_identity.h"
#include "sync/local/settings_file.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/token_revocation.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

std::filesystem::path settings_path(const Runner& runner) {
  if (!runner.config.settings_file.empty()) return runner.config.settings_file;
  return runner.config.state_dir / kSettingsFileName;
}

// The file as it was before the import: none when there was none.
std::expected<std::optional<std::string>, std::string> read_previous_settings(const std::filesystem::path& file) {
  auto bytes = platform::read_whole_file(file);
  auto failed = [&](std::string_view why) {
    return std::unexpected(utils::fill(command_text::kReadSettingsFailed, utils::display_path(file), why));
  };
  if (!bytes) return failed(bytes.error().text());
  // An absent inner value means no file, which differs from an empty text: restore_settings_file
  // deletes the file in the first case and writes it back in the second.
  if (!*bytes) return std::optional<std::string>{};
  std::string text(utils::as_text(**bytes));
  if (!utils::is_valid_utf8(text)) return failed(command_text::kLinkNotUtf8);
  return std::optional<std::string>{std::move(text)};
}

void restore_settings_file(const std::filesystem::path& file, const std::optional<std::string>& previous) {
  std::string error;
  if (previous) {
    if (auto written = platform::write_file_atomic(file, utils::as_bytes(*previous)); !written) error = written.error();
  } else {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) error = ec.message();
  }
  if (!error.empty()) utils::log_sync(utils::fill(command_text::kLogSettingsRestoreFailed, error));
}

// All three tests are needed: a password kept for another kind of storage must not be sent to the
// vendor service for revocation.
bool is_vendor_token(const Secrets& secrets) {
  return secrets.password && secrets.backend_id && is_official_fingerprint(*secrets.backend_id);
}

}  // namespace

// The link's backend replaces the old one whole, so no member of the old storage survives, and
// skip_cert_verify is taken over even when it is false. A WebDAV url ending in "/dav//" is stored
// ending in "/dav"; kinds other than WebDAV and S3 pass unchanged.
ipc::SyncSettings settings_from_link(const ipc::SyncSettings& current, const sync::LinkPayload& payload) {
  ipc::SyncSettings settings = current;
  settings.enabled = true;
  ipc::Backend backend = payload.backend;
  if (auto* webdav = std::get_if<ipc::WebdavBackend>(&backend.kind))
    webdav->url = utils::trim_trailing_slashes(webdav->url);
  if (auto* s3 = std::get_if<ipc::S3Backend>(&backend.kind)) s3->endpoint = utils::trim_trailing_slashes(s3->endpoint);
  settings.backend = std::move(backend);
  settings.skip_cert_verify = payload.skip_cert_verify;
  return settings;
}

Value backend_document(const ipc::Backend& backend) {
  return Value::parse(utils::json::dump_compact(ipc::write_backend(backend)));
}

Value settings_document(const ipc::SyncSettings& settings) {
  Value doc = Value::object();
  doc["enabled"] = settings.enabled;
  if (settings.backend) doc["backend"] = backend_document(*settings.backend);
  doc["interval_min"] = settings.interval_min;
  if (settings.mode != ipc::SyncMode::Periodic) doc["mode"] = std::string(ipc::sync_mode_text(settings.mode));
  doc["device_name"] = settings.device_name;
  if (settings.skip_cert_verify) doc["skip_cert_verify"] = true;
  // One differing choice writes all six, so the object is either complete or left out.
  if (settings.content != ipc::SyncContent{}) {
    const auto& c = settings.content;
    doc["content"] = Value{{"learned", c.learned}, {"completion", c.completion}, {"stats", c.stats},
                           {"themes", c.themes},   {"extensions", c.extensions}, {"schemas", c.schemas}};
  }
  return doc;
}

std::expected<std::string, std::string> check_link_account(const Runner& runner, const ipc::OfficialBackend& link) {
  if (runner.login.parked && runner.login.parked->account_id == link.account_id) {
    return runner.login.parked->access_token;
  }
  const std::optional<std::string> fingerprint = backend_fingerprint(ipc::Backend{link});
  // backend_id is tested for a value first, because two empty optionals would compare equal and
  // let a password of unknown origin through.
  if (runner.secrets.password && runner.secrets.backend_id && runner.secrets.backend_id == fingerprint) {
    return *runner.secrets.password;
  }
  return std::unexpected(std::string(command_text::kLoginLinkAccount));
}

std::expected<void, std::string> write_link_settings(Runner& runner, ipc::SyncSettings settings, std::string credential,
                                                     const sync::SecretKey& key) {
  const platform::WipeAtExit wipe_credential(credential);
  const std::filesystem::path file = settings_path(runner);
  auto previous_file = read_previous_settings(file);
  if (!previous_file) return std::unexpected(previous_file.error());
  if (settings.backend && settings.backend->is_unknown()) return std::unexpected(std::string(kNewerBackendText));
  if (auto written = write_settings_file(file, settings); !written) return std::unexpected(written.error());

  // Taken before the secrets change, since it serves three later steps: the rollback, the
  // revocation of a replaced token and the comparison of keys.
  const Secrets previous = runner.secrets;
  // Copied, not moved: the check for a replaced token further down still compares against
  // `credential`.
  runner.secrets.password = credential;
  runner.secrets.backend_id = backend_fingerprint(settings.backend);
  runner.secrets.dek = sync::key_to_base64(key);
  refresh_key_check(runner);
  if (auto saved = save_secrets_now(runner); !saved) {
    runner.secrets = previous;
    refresh_key_check(runner);
    restore_settings_file(file, *previous_file);
    return std::unexpected(saved.error());
  }

  forget_checked_key(runner);
  // Compares the old settings with the new, so it has to run before the move that follows.
  if (backend_changed(runner.settings.backend, settings.backend)) runner.published_device_info.reset();
  runner.settings = std::move(settings);
  refresh_key_check(runner);

  // A replaced vendor token would otherwise stay valid at the service.
  if (is_vendor_token(previous) && *previous.password != credential) spawn_revoke_thread(runner, *previous.password);
  const ipc::OfficialBackend* official = runner.settings.backend->official();
  if (official && runner.login.parked && runner.login.parked->account_id == official->account_id) {
    // Its token is the stored credential now: consumed, not revoked.
    platform::wipe(runner.login.parked->access_token);
    runner.login.parked.reset();
  }

  // A first key counts as new; applying a link with the key already stored gives false, as both
  // base64 texts match.
  const bool key_is_new = !previous.dek || *previous.dek != *runner.secrets.dek;
  reset_after_key_change(runner, key_is_new, false);
  return {};
}

}  // namespace drel::sync_service
