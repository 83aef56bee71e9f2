#include "sync/commands/learn_state.h"

#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "sync/identity/library_identity.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/sync_error_text.h"

namespace drel::sync_service {
namespace {

sync::LearnContext learn_context(const Runner& runner, std::string library) {
  sync::LearnContext context;
  context.userdata_dir = runner.config.user_dir;
  context.state_dir = runner.config.state_dir;
  context.device_id = runner.sync_state.device;
  context.library = std::move(library);
  return context;
}

}  // namespace

std::expected<void, std::string> init_learn_state(Runner& runner, const LearnStart&) {
  auto key = load_sync_key(runner.secrets);
  if (!key) return std::unexpected(key.error());
  return {};
}

void reload_learn_state(Runner& runner) {
  runner.learn_last_ok = read_learn_last_ok(runner, key_check_token(runner.settings, runner.secrets));
  runner.learn_failures = 0;
  runner.learn_not_before = 0;
}

void delete_learn_states(Runner&) {}

std::expected<std::optional<std::vector<std::string>>, std::string> renumber_learn_data(Runner& runner,
                                                                                        sync::StorageBackend&,
                                                                                        bool retire) {
  auto token = key_check_token(runner.settings, runner.secrets);
  if (!token) return std::nullopt;
  std::vector<std::string> warnings;
  if (!sync::learn_state_exists(runner.config.state_dir, *token)) return warnings;
  const sync::LearnContext context = learn_context(runner, *token);
  auto state = sync::load_own_learn_state(context);
  if (!state) return std::unexpected(state.error());
  if (state->own_index && retire) {
    // The old lane holds this device's learning data: it is retired only after the
    // learning round has published it again under the new id.
    if (auto nonce = sync::ensure_owner_nonce(context, *state); !nonce) return std::unexpected(nonce.error());
    if (!state->device.empty() && std::ranges::find(state->retire, state->device) == state->retire.end()) {
      state->retire.push_back(state->device);
    }
  }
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
  if (!deleted) return std::unexpected(sync_error_text(deleted.error()));
  auto token = key_check_token(runner.settings, runner.secrets);
  if (!token || !sync::learn_state_exists(runner.config.state_dir, *token)) return *deleted;
  const sync::LearnContext context = learn_context(runner, *token);
  auto state = sync::load_own_learn_state(context);
  if (!state) return std::unexpected(state.error());
  sync::forget_peer(sync::learn_state_dir(runner.config.state_dir, *token), *state, device);
  if (auto saved = sync::save_learn_state(context, *state); !saved) return std::unexpected(saved.error());
  return *deleted;
}

}  // namespace drel::sync_service
