#include "sync/commands/learn_state.h"

#include "sync/runner/library_identity.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"

namespace drel::sync_service {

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

}  // namespace drel::sync_service
