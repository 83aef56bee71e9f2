/*
 * Keeps the stored learning-data state in step with the key, the device id and the set of devices.
 * Creating, deleting, renumbering and purging find the state through the runner's key-check token;
 * with one they build a LearnContext and hand over to the learning library, without one they leave
 * the disk alone. Renumbering and purging also change the store, and there the order matters: a
 * new lane is out before the old one goes, and a purged lane goes before its device is forgotten.
 * Failures come back as text, except that a folder that can't be removed is just logged.
 */
#include "sync/commands/learn_state.h"

#include <filesystem>
#include <system_error>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_round.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/commands/texts.h"
#include "sync/core/linked_learn_core.h"
#include "sync/identity/library_identity.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"

namespace drel::sync_service {
namespace {

// The clock reading is clamped at 0 before the cast to unsigned: a clock set before 1970, say at
// -5, gives now = 0, where a bare cast would give a number near 2^64.
sync::LearnContext learn_context(const Runner& runner, std::string library) {
  sync::LearnContext context;
  context.userdata_dir = runner.config.user_dir;
  context.state_dir = runner.config.state_dir;
  context.device_id = runner.sync_state.device;
  context.library = std::move(library);
  context.now = static_cast<std::uint64_t>(std::max<std::int64_t>(runner.config.clock->unix_seconds(), 0));
  context.content = runner.settings.content;
  return context;
}

}  // namespace

std::expected<void, std::string> init_learn_state(Runner& runner, const sync::LearnStart& start,
                                                  sync::StorageBackend& store) {
  // The key is loaded before the token is looked at, so a device without a key gets that error
  // even when no library is set up.
  auto key = load_sync_key(runner.secrets);
  if (!key) return std::unexpected(key.error());
  auto token = runner.key_check.token;
  if (!token) return {};
  const sync::LearnContext context = learn_context(runner, *token);
  LinkedLearnCore core(*runner.config.core);
  sync::LearnState state;
  auto made = sync::initialise_learn_state(context, core, state, start, store,
                                           sync::derive_subkey(*key, sync::SubkeyPurpose::Files));
  // The cause is put inside the general failure text, whereas a missing key above is passed on in
  // its own words.
  if (!made) return std::unexpected(utils::fill(command_text::kLearnInitFailed, made.error()));
  return {};
}

void reload_learn_state(Runner& runner) {
  restart_learning(runner.learning, read_learn_last_ok(runner, runner.key_check.token));
}

void delete_learn_states(Runner& runner) {
  auto token = runner.key_check.token;
  if (!token) return;
  const std::filesystem::path folder = sync::learn_state_dir(runner.config.state_dir, *token);
  // With an error_code, remove_all reports a failure instead of throwing, so it ends in a log
  // entry and the caller carries on.
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    utils::log_sync(
        utils::fill(command_text::kLogLearnStateDeleteFailed, utils::display_path(folder), error.message()));
  }
}

std::expected<std::optional<std::vector<std::string>>, std::string> renumber_learn_data(Runner& runner,
                                                                                        sync::StorageBackend& store,
                                                                                        const sync::SecretKey& key,
                                                                                        bool retire) {
  auto token = runner.key_check.token;
  if (!token) return std::nullopt;
  std::vector<std::string> warnings;
  // An empty warning list differs from the nullopt above: there is a library, but it has no state
  // to renumber.
  if (!sync::learn_state_exists(runner.config.state_dir, *token)) return warnings;
  const sync::LearnContext context = learn_context(runner, *token);
  auto state = sync::load_own_learn_state(context);
  if (!state) return std::unexpected(state.error());

  // Both conditions count: an old id that was this device's own but has no published lane leaves
  // nothing to move, so it takes the path below and just has its id replaced.
  if (state->own_index && retire) {
    // The lane moves: published whole under the new id first, so peers never miss this
    // device's data, and only then is the old id's lane deleted.
    auto nonce = sync::ensure_owner_nonce(context, *state);
    if (!nonce) return std::unexpected(nonce.error());
    const sync::SecretKey files_key = sync::derive_subkey(key, sync::SubkeyPurpose::Files);
    if (auto published = sync::publish_learn_lane(context, store, files_key, *state, *nonce); !published) {
      return std::unexpected(published.error());
    }
    // Trouble with the deletion lands in the warnings and not in the error: the data is already
    // out under the new id, so the move itself has succeeded.
    sync::delete_retired_learn_ids(context, store, *state, warnings);
    return warnings;
  }
  // The old id's lane is not this device's to move or delete; the next learning round starts
  // a lane under the new id.
  state->own_index.reset();
  state->device = runner.sync_state.device;
  if (auto saved = sync::save_learn_state(context, *state); !saved) return std::unexpected(saved.error());
  return warnings;
}

std::expected<std::uint64_t, std::string> purge_device_learn_data(Runner& runner, sync::StorageBackend& store,
                                                                  std::string_view device) {
  // The lane goes first: forgetting the device before its lane is gone would let the next
  // learning round mirror it again.
  auto deleted = sync::delete_learn_lane(store, device);
  // A store failure ends here with the local state untouched, so the purge can be run again.
  if (!deleted) return std::unexpected(user_text(deleted.error()));
  auto token = runner.key_check.token;
  // The lane is gone from the store by now, so having no local state still counts as success and
  // returns the count.
  if (!token || !sync::learn_state_exists(runner.config.state_dir, *token)) return *deleted;
  const sync::LearnContext context = learn_context(runner, *token);
  auto state = sync::load_own_learn_state(context);
  if (!state) return std::unexpected(state.error());
  sync::forget_peer(sync::learn_state_dir(runner.config.state_dir, *token), *state, device);
  if (auto saved = sync::save_learn_state(context, *state); !saved) return std::unexpected(saved.error());
  return *deleted;
}

}  // namespace drel::sync_service
