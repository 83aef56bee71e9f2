/*
 * Starts a recount of the store's usage and wipes this device's sync configuration. The wipe runs
 * in a fixed order: end any login, revoke tokens, delete the stored secrets, remove the settings
 * file and state entries, then reset the runner in memory. Failing to delete the secrets stops it
 * at once, while later failures are noted in FirstFailure and the rest still runs. The user's
 * folder, the program's folder and the learning data are left out of the deletion.
 */
#include "sync/commands/config_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "drel-sync/learn/learn_state_file.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/commands/args.h"
#include "sync/commands/learn_state.h"
#include "sync/commands/texts.h"
#include "sync/identity/device_id.h"
#include "sync/identity/library_identity.h"
#include "sync/local/local_only_dirs.h"
#include "sync/local/own_state_files.h"
#include "sync/round_control/usage_results.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/token_revocation.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using utils::json::Value;

// The learning-data states outlive a cleared configuration.
constexpr std::string_view kKeptStateEntry = sync::kLearnFolderName;

// Whether `entry` is `folder` or one of its parents, by name and, unless the entry is a
// link (which is removed, not followed), by where it really is.
bool is_or_contains(const fs::path& entry, const fs::path& folder, bool entry_is_link) {
  // Compares whole path components, so /a/st does not contain /a/state, while /a contains both
  // /a/b and itself.
  auto within = [](const fs::path& outer, const fs::path& inner) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
  };
  std::error_code error;
  // If absolute fails here it gives an empty path, which counts as a prefix of every path, so the
  // entry is kept.
  const fs::path plain_entry = fs::absolute(entry, error).lexically_normal();
  const fs::path plain_folder = fs::absolute(folder, error).lexically_normal();
  if (within(plain_entry, plain_folder)) return true;
  // The test by name has already run, so a link that the folder's own path passes through is kept;
  // for other links the target does not matter.
  if (entry_is_link) return false;
  // Resolves links in the parent folders, which catches a protected folder that is configured
  // under a different path.
  const fs::path real_entry = fs::weakly_canonical(entry, error);
  if (error) return false;
  const fs::path real_folder = fs::weakly_canonical(folder, error);
  return !error && within(real_entry, real_folder);
}

// Keeps the text of the earliest failure and ignores later ones, so cleaning can go on and still
// report one cause.
class FirstFailure {
 public:
  template <typename... Args>
  void record(std::string_view format, const Args&... args) {
    if (!text_) text_ = utils::fill(format, args...);
  }
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

void delete_state_entries(const Runner& runner, FirstFailure& failure) {
  const fs::path& dir = runner.config.state_dir;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  // A state folder that does not exist leaves nothing to delete and is no failure.
  if (error) {
    if (error != std::errc::no_such_file_or_directory) failure.record(command_text::kClearListFailed, error.message());
    return;
  }
  const std::optional<fs::path> program = program_dir();
  // A state folder that is the user folder holds the user's own files too: only the
  // service's files there belong to the configuration.
  const bool shared_with_user = same_folder(dir, runner.config.user_dir);
  // A failed increment turns the iterator into the end one, so the loop stops and the error is
  // reported after it. The calls inside use their own error codes so as not to overwrite this one.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path entry = it->path();
    if (entry.filename() == kKeptStateEntry) continue;
    if (shared_with_user && !is_own_state_entry(entry.filename().string())) continue;
    std::error_code kind_error;
    const bool is_link = fs::is_symlink(fs::symlink_status(entry, kind_error));
    // The user's files and this program never go with the configuration, even when they
    // live inside the state folder.
    if (is_or_contains(entry, runner.config.user_dir, is_link)) continue;
    if (program && is_or_contains(entry, *program, is_link)) continue;
    std::error_code remove_error;
    fs::remove_all(entry, remove_error);  // a link is removed itself, never followed
    if (remove_error && remove_error != std::errc::no_such_file_or_directory) {
      failure.record(command_text::kClearEntryFailed, utils::display_path(entry), remove_error.message());
    }
  }
  if (error) failure.record(command_text::kClearListFailed, error.message());
}

// Puts the runner in memory back to an unconfigured device. Settings and secrets are replaced
// before refresh_key_check, which is handed the runner as it then stands.
void reset_runner(Runner& runner) {
  ipc::SyncSettings defaults;
  runner.settings = defaults;
  runner.secrets = Secrets{};
  refresh_key_check(runner);
  runner.secrets_error.reset();
  forget_format_check(runner.format_check);

  const RunnerConfig& config = runner.config;
  ChosenDeviceId chosen = choose_device_id("", config.platform_device_name, config.model_name, config.portable);
  runner.sync_state = new_sync_state(chosen.id, chosen.source);
  // The new device starts in a group named by its own id.
  runner.sync_state.group = chosen.id;
  // Keeps the fresh state from being saved into the folder just cleared. The command's
  // GatedKeepsBlock class is what lets this block outlast the command.
  runner.state_save_blocked = true;

  runner.written_hashes->remove_matching(runner.written_hashes->snapshot());
  drop_requests(runner.schedule);
  runner.conflict_paths.clear();
  runner.removed_with_data.clear();
  runner.published_device_info.reset();
  runner.usage.cache.reset();
  runner.usage.error.reset();
  runner.usage.official_account.reset();
  runner.update_notice.reset();
  restart_learning(runner.learning, 0);
}

}  // namespace

// The gate lets this through while a count is running, so that case is answered here, as a success
// with "busy" and not as an error. The other conditions are tested in turn and the first one
// missing gives the text.
CommandResult handle_refresh_usage(Runner& runner, const Value&) {
  if (runner.usage.running) {
    Value busy = Value::object();
    busy["queued"] = false;
    busy["busy"] = true;
    return busy;
  }
  const auto& backend = runner.settings.backend;
  if (!backend) return fail(kNoBackendText);
  if (backend->is_unknown()) return fail(kNewerBackendText);
  if (!runner.settings.enabled) return fail(command_text::kSyncDisabled);
  if (!runner.key_check.token) return fail(command_text::kNoKeyCheckToken);
  // The key is loaded just to learn whether it can be; its value is not used here.
  if (auto key = load_sync_key(runner.secrets); !key) return fail(key.error());
  if (!runner.secrets.password) return fail(command_text::kNoCredential);
  if (auto started = start_usage_task(runner); !started) {
    return fail(utils::fill(command_text::kUsageThreadFailed, started.error()));
  }
  // Says that the task has started, not that the count is finished.
  Value result = Value::object();
  result["queued"] = true;
  return result;
}

CommandResult handle_clear_config(Runner& runner, const Value& args) {
  // Refuses before anything is touched unless "confirm" is JSON true; the string "true" does not
  // count.
  if (!bool_arg(args, "confirm")) return fail(command_text::kConfirmClear);

  cancel_login(runner);
  runner.login.status.reset();
  std::vector<std::string> tokens;
  if (runner.login.parked) tokens.push_back(std::move(runner.login.parked->access_token));
  runner.login.parked.reset();
  // The stored password is a token to revoke just when it belongs to the official backend; for
  // other backends it stays out of the list.
  if (runner.secrets.password && runner.secrets.backend_id && is_official_fingerprint(*runner.secrets.backend_id)) {
    tokens.push_back(*runner.secrets.password);
  }
  // Has to come before the secrets are deleted and reset, while the tokens are still known.
  revoke_tokens_and_wait(runner, std::move(tokens));

  // Returning here leaves the settings file and state folder in place, so the command can be given
  // again.
  if (auto deleted = runner.config.secret_store->delete_secret_bytes(); !deleted) {
    std::string text = utils::fill(command_text::kClearSecretsFailed, deleted.error());
    utils::log_sync(text);
    return fail(text);
  }

  FirstFailure failure;
  std::error_code error;
  if (!fs::remove(runner.config.settings_file, error) && error && error != std::errc::no_such_file_or_directory) {
    failure.record(command_text::kClearSettingsFailed, error.message());
  }
  delete_state_entries(runner, failure);
  // Runs even when some files could not be removed, so the runner stops using the old
  // configuration either way.
  reset_runner(runner);

  if (failure.text()) {
    utils::log_sync(utils::fill(command_text::kLogClearUnfinished, *failure.text()));
    return fail(*failure.text());
  }
  utils::log_sync(command_text::kLogCleared);
  return ok();
}

}  // namespace drel::sync_service
