/*
 * Carries out the commands that link a device to a storage and manage its sync key and credential.
 * Most of them open the backend first and return its error text unchanged if that fails. Creating
 * a key and wiping the store both save the new key locally before touching the remote side, keep
 * the previous key at hand, and put it back if a later step fails. Importing instead checks the
 * key against the store first, so a wrong key never reaches the secrets. The shared state is the
 * runner's secrets and sync state, which are updated once the risky steps are over.
 */
#include "sync/commands/storage_key_commands.h"

#include <array>

#include "drel-platform/clock.h"
#include "drel-platform/random.h"
#include "drel-platform/secret_buffer.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/commands/args.h"
#include "sync/commands/key_storage.h"
#include "sync/commands/learn_state.h"
#include "sync/commands/remote_library.h"
#include "sync/commands/texts.h"
#include "sync/identity/library_identity.h"
#include "sync/round_control/next_round.h"
#include "sync/round_control/usage_results.h"
#include "sync/runner/device_publication.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/state_and_clock.h"
#include "sync/schedule/retry_rules.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

// The random bytes pass through a local array, which is wiped once the key object is built.
// sodium_memzero is used because a plain fill of an array about to go out of scope may be
// optimised away.
sync::SecretKey new_sync_key() {
  std::array<std::uint8_t, sync::SecretKey::kSize> bytes{};
  platform::fill_random(bytes);
  sync::SecretKey key(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

// A vendor account that was never opened has no store to put a library in.
bool account_not_opened(const std::optional<sync::AccountUsage>& usage) { return usage && usage->state == "none"; }

// Step 2 of the storage test: the base folder, created on request.
std::expected<void, std::string> check_base_dir(Runner& runner, sync::StorageBackend& store, bool create) {
  // Two different answers come back here: an error means the check itself failed, while a false
  // value means the folder is really absent. Only the second may lead to creating it.
  auto exists = store.storage_dir_exists();
  if (!exists) return std::unexpected(sync::user_text(exists.error()));
  if (*exists) return {};
  if (!create) {
    return std::unexpected(
        utils::fill(command_text::kBaseDirMissingFormat, command_text::kBaseDirMissing, configured_webdav_url(runner)));
  }
  if (auto created = store.create_storage_dir(); !created) {
    return std::unexpected(explain_missing_base_dir(runner, created.error()));
  }
  utils::log_sync(utils::fill(command_text::kLogBaseDirCreated, configured_webdav_url(runner)));
  return {};
}

// Takes a failed key change back: the learning-data state made for the new key goes, the
// previous key returns.
void roll_back_key(Runner& runner, std::optional<std::string> previous) {
  delete_learn_states(runner);
  restore_previous_key(runner, std::move(previous));
}

// After a wipe the device keeps its id, group name and identity and starts over on
// everything it knew about the store.
void restart_state_after_reset(SyncState& state) {
  // Whatever is not copied below returns to its default, so a field added to SyncState is dropped
  // by a reset unless it is listed here.
  SyncState fresh;
  fresh.device = state.device;
  fresh.id_source = state.id_source;
  // A device without a group becomes its own group: with device "d1" and an empty group, the
  // result is "d1".
  fresh.group = state.group.empty() ? state.device : state.group;
  fresh.group_name = state.group_name;
  fresh.group_name_at = state.group_name_at;
  fresh.identity_confirmed = true;
  state = std::move(fresh);
}

}  // namespace

CommandResult handle_test_connection(Runner& runner, const Value& args) {
  // A password typed for the test is used once and not kept, not even in memory.
  std::optional<std::string> typed = text_arg(args, "password");
  auto store = open_backend(runner, typed);
  // Wiped before the first return below, so no exit path leaves the typed text behind in this
  // function.
  if (typed) platform::wipe(*typed);
  if (!store) return std::unexpected(store.error());
  if (auto base = check_base_dir(runner, **store, bool_arg(args, "create_base")); !base) return fail(base.error());
  if (auto probed = (*store)->probe(); !probed) return fail(sync::user_text(probed.error()));

  // There are three outcomes: a failed query is only logged and the test goes on, a backend
  // without account data is skipped, and real data is recorded.
  auto account = (*store)->account_usage();
  if (!account) {
    utils::log_sync(utils::fill(command_text::kLogAccountFailed, sync::user_text(account.error())));
  } else if (*account) {
    // Recorded before the check for an unopened account, so the status is kept even when the
    // command then fails.
    update_provider_usage(runner, library_id(runner.settings.backend), **account, runner.config.clock->unix_seconds());
    if (account_not_opened(*account)) return fail(command_text::kOfficialNotOpened);
  }

  auto meta = read_remote_meta(**store);
  if (!meta) return fail(meta.error());
  auto key = load_sync_key(runner.secrets);
  // Joined needs a header in the store, a key on this device, and a match between the two; if one
  // is absent, an earlier confirmation is dropped below.
  const bool joined = *meta && key && sync::verify_key_check((*meta)->check, *key);
  if (joined) {
    mark_key_verified(runner, library_id(runner.settings.backend));
  } else {
    forget_key_verification(runner);
    forget_checked_key(runner);
  }
  Value result = ok();
  result["remote_initialized"] = meta->has_value();
  result["joined"] = joined;
  return result;
}

CommandResult handle_create_key(Runner& runner, const Value&) {
  auto store = open_backend(runner);
  if (!store) return std::unexpected(store.error());
  // A failed account query does not stop the creation here; only a clear answer that the account
  // was never opened does.
  if (auto account = (*store)->account_usage(); account && account_not_opened(*account)) {
    return fail(command_text::kOfficialNotOpened);
  }
  auto meta = read_remote_meta(**store);
  if (!meta) return fail(meta.error());
  // Refused before a key is generated, so the device's own key and its secrets are still untouched
  // and nothing has to be rolled back.
  if (*meta) return fail(user_text(sync::SyncError::already_initialized()));

  sync::SecretKey key = new_sync_key();
  // Saved locally before the header is written: if the save fails, the store has not been given a
  // header for a key this device could not keep. The key it replaces is returned for the rollback.
  auto previous = store_sync_key(runner, key);
  if (!previous) return fail(previous.error());

  // The steps run in a lambda so that each early return ends up at the one rollback below.
  auto created = [&]() -> std::expected<void, std::string> {
    if (auto learn = init_learn_state(runner, sync::LearnStart::reset_by_me(), **store); !learn) return learn;
    auto header = sync::init_remote_store(**store, key);
    if (!header) return std::unexpected(user_text(header.error()));
    if (auto verified = verify_remote_key(**store, key); !verified) {
      // The header written above must not outlive the key that is about to be rolled back:
      // another device would otherwise find a library nobody holds the key of.
      sync::withdraw_remote_header(**store, *header);
      return verified;
    }
    return {};
  }();
  if (!created) {
    roll_back_key(runner, std::move(*previous));
    return fail(created.error());
  }

  // The previous key is moved away only in the failure branch, so it can still be compared here.
  // Passing true leaves the device's identity confirmed, unlike an import.
  reset_after_key_change(runner, key_changed(*previous, key), true);
  utils::log_sync(std::string(command_text::kLogKeyCreated));
  Value result = ok();
  result["key"] = sync::sync_key_to_text(key);
  return result;
}

CommandResult handle_import_key(Runner& runner, const Value& args) {
  std::string text = text_arg(args, "key").value_or("");
  // Declared after the text it guards, so it is destroyed first and wipes the text while that
  // still exists, on each return below.
  const platform::WipeAtExit wipe_text(text);
  auto store = open_backend(runner);
  if (!store) return std::unexpected(store.error());
  auto meta = read_remote_meta(**store);
  if (!meta) return fail(meta.error());
  if (!*meta) return fail(user_text(sync::SyncError::not_initialized()));
  // The typed key is checked against the store's header before anything is saved, so a wrong one
  // leaves the current key in place.
  auto key = sync::verify_sync_key_text(**store, text);
  if (!key) return fail(user_text(key.error()));
  auto previous = store_sync_key(runner, *key);
  if (!previous) return fail(previous.error());
  // The device has yet to say who it is in this library before it syncs.
  reset_after_key_change(runner, key_changed(*previous, *key), false);
  return ok();
}

CommandResult handle_export_key(Runner& runner, const Value&) {
  auto key = load_sync_key(runner.secrets);
  if (!key) return fail(command_text::kNothingToExport);
  Value result = Value::object();
  result["key"] = sync::sync_key_to_text(*key);
  return result;
}

CommandResult handle_reset_remote(Runner& runner, const Value& args) {
  if (!bool_arg(args, "confirm")) return fail(command_text::kConfirmReset);
  auto store = open_backend(runner);
  if (!store) return std::unexpected(store.error());

  sync::SecretKey key = new_sync_key();
  // Unlike creation, the existing header is not read first: a library that is present, or whose
  // header cannot be understood, is no obstacle to a wipe.
  auto previous = store_sync_key(runner, key);
  if (!previous) return fail(previous.error());
  auto wiped = [&]() -> std::expected<void, std::string> {
    if (auto learn = init_learn_state(runner, sync::LearnStart::reset_by_me(), **store); !learn) return learn;
    if (auto reset = sync::reset_remote_store(**store, key); !reset) return std::unexpected(user_text(reset.error()));
    return {};
  }();
  if (!wiped) {
    roll_back_key(runner, std::move(*previous));
    return fail(wiped.error());
  }

  // The fresh state replaces the old one before the halt is lifted and the state saved, so the
  // saved file describes the new library.
  restart_state_after_reset(runner.sync_state);
  runner.published_device_info.reset();
  runner.removed_with_data.clear();
  mark_key_verified(runner, library_id(runner.settings.backend));
  reload_learn_state(runner);
  lift_halt(runner.sync_state);
  save_sync_state(runner);
  schedule_round_soon(runner);
  publish_device_info(runner);
  utils::log_sync(std::string(command_text::kLogRemoteReset));
  Value result = ok();
  result["key"] = sync::sync_key_to_text(key);
  return result;
}

CommandResult handle_set_secret(Runner& runner, const Value& args) {
  const auto& backend = runner.settings.backend;
  // Checked before the old credential is wiped, so a refusal leaves it usable.
  if (backend && backend->is_unknown()) return fail(kNewerBackendText);
  // An argument that is not an object gives a null pointer here and gets the same error as a
  // missing field; an explicit null value is valid and clears the credential.
  const Value* password = args.is_object() ? utils::json::find_field(args, "password") : nullptr;
  if (password == nullptr || !(password->is_string() || password->is_null())) {
    return fail(command_text::kMissingPassword);
  }
  // The credential replaced goes back to the heap below: wiped first.
  if (runner.secrets.password) platform::wipe(*runner.secrets.password);
  if (password->is_string()) {
    // The password and the fingerprint of its backend are set together and cleared together, so a
    // stored credential stays tied to the storage it was entered for.
    runner.secrets.password = password->get<std::string>();
    runner.secrets.backend_id = backend_fingerprint(backend);
  } else {
    runner.secrets.password.reset();
    runner.secrets.backend_id.reset();
  }
  // If the save fails, the halt stays and no round is scheduled.
  if (auto saved = save_secrets_now(runner); !saved) return fail(saved.error());
  forget_checked_key(runner);
  lift_halt(runner.sync_state);
  save_sync_state(runner);
  schedule_round_soon(runner);
  return ok();
}

}  // namespace drel::sync_service
