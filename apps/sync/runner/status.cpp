/*
 * Condenses the runner's present state into one status message for the core. publish_status builds
 * a complete snapshot through build_status, compares it with the last one sent and stays silent
 * when the two are equal, so it can be called after any change. The phase and the error text come
 * from separate helpers with their own orders of precedence, so the two may describe different
 * causes.
 */
#include "sync/runner/status.h"

#include <algorithm>

#include "drel-sync-ipc/texts.h"
#include "sync/identity/device_choice.h"
#include "sync/identity/library_identity.h"
#include "sync/local/halt.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {
namespace {

constexpr std::size_t kMaxConflictPaths = 50;

// The first matching rule wins, so the order matters: a disabled sync with an old error is
// "not_configured", and a running round hides a recorded halt. The collision test must precede the
// plain halt test, because a collision is itself a halt and would otherwise show as "halted".
std::string_view phase_of(const Runner& r) {
  const auto& backend = r.settings.backend;
  if (!backend) return "not_configured";
  if (backend->is_unknown()) return "error";
  if (!r.settings.enabled) return "not_configured";
  if (!r.secrets.password || !r.secrets.dek) return "needs_setup";
  if (r.schedule.running) return "syncing";
  if (is_device_id_collision(r)) return "error";
  if (r.sync_state.retry.halted) return "halted";
  if (r.sync_state.retry.last_error) return "error";
  return "idle";
}

// A secrets error outranks the others. phase_of does not look at it, so this text can accompany a
// phase other than "error".
std::optional<std::string> last_error_of(const Runner& r) {
  if (r.secrets_error) return r.secrets_error;
  if (r.settings.backend && r.settings.backend->is_unknown())
    return std::string(ipc::settings_text::kUnknownBackendText);
  return r.sync_state.retry.last_error;
}

std::string_view same_id_default(IdSource source) {
  return source == IdSource::Name || source == IdSource::Host ? "restore" : "new_device";
}

// Clamps instead of wrapping: a count of 4294967296 gives 4294967295, not 0.
std::uint32_t count32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

bool is_device_id_collision(const Runner& runner) {
  const auto& halted = runner.sync_state.retry.halted;
  // The halt text holds the id that collided, so a halt recorded for an earlier id stops counting
  // once the device has another one.
  return halted && halted->kind == Halt::Kind::DeviceIdInUse && halted->text == runner.sync_state.device;
}

ipc::LoginStatus new_login_status(std::uint64_t id, std::string method, std::string url, std::int64_t expires_at) {
  ipc::LoginStatus status;
  status.id = id;
  status.state = "waiting";
  status.method = std::move(method);
  status.url = std::move(url);
  status.expires_at = expires_at;
  return status;
}

ipc::SyncStatus build_status(const Runner& r) {
  ipc::SyncStatus s;
  const SyncState& state = r.sync_state;
  s.phase = phase_of(r);
  // Clamped before the cast, since a larger unsigned value would turn negative.
  if (state.last_ok) s.last_ok = static_cast<std::int64_t>(std::min<std::uint64_t>(*state.last_ok, INT64_MAX));
  s.last_error = last_error_of(r);
  s.pending = count32(state.pending.size());
  s.local_changes = r.settings.mode == ipc::SyncMode::Realtime ? 0 : count32(r.scan.local_changes.size());
  s.conflicts = count32(r.conflict_paths.size());
  // The smaller of size and limit keeps the end iterator inside the list; 60 paths give 50 entries
  // here while the count above stays 60.
  s.conflict_paths.assign(
      r.conflict_paths.begin(),
      r.conflict_paths.begin() + static_cast<std::ptrdiff_t>(std::min(r.conflict_paths.size(), kMaxConflictPaths)));
  s.has_secret = r.secrets.password && r.secrets.dek;
  auto library = library_id(r.settings.backend);
  // Holding a key is not enough: it must have been recorded for the library the settings point to
  // now.
  s.joined = r.secrets.dek && r.secrets.dek_backend_id && library && *r.secrets.dek_backend_id == *library;
  s.device = state.device;
  s.device_name = display_device_name(r.settings.device_name, r.config.platform_device_name, r.config.model_name);
  s.same_id_default = same_id_default(state.id_source);
  s.group = state.group.empty() ? state.device : state.group;
  s.group_name = state.group_name;
  s.needs_identity = r.secrets.dek && !state.identity_confirmed;
  s.round = r.rounds.count;
  s.last_round = r.rounds.last;
  s.removed_with_data = r.removed_with_data;
  // The token ties the cached usage and the update notice to the current library; without one, or
  // with another library's, both stay unset.
  auto token = r.key_check.token;
  if (token && r.usage.cache && r.usage.cache->library == *token) s.usage = usage_to_json(r.usage.cache->usage);
  s.usage_busy = r.usage.running;
  s.usage_error = r.usage.error;
  if (r.settings.backend && r.usage.official_account) {
    if (const auto* official = r.settings.backend->official()) {
      const auto& usage = r.usage.official_account->usage;
      s.official = ipc::OfficialStatus{official->account,
                                       usage.used,
                                       usage.quota,
                                       usage.state,
                                       usage.expires_at,
                                       usage.purge_at,
                                       usage.manage_url.value_or(""),
                                       r.usage.official_account->checked_at};
    }
  }
  s.login = r.login.status;
  if (token && r.update_notice && r.update_notice->token == *token) s.update_notice = r.update_notice->text;
  return s;
}

void publish_status(Runner& runner) {
  ipc::SyncStatus status = build_status(runner);
  if (runner.last_status && *runner.last_status == status) return;
  // Sends a copy, because the original is moved into last_status below.
  if (runner.config.core) runner.config.core->core_send(ipc::FromSync{ipc::StatusMsg{status}});
  runner.last_status = std::move(status);
}

}  // namespace drel::sync_service
