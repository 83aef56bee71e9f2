#include "sync/commands/identity_commands.h"

#include <fmt/format.h>

#include "drel-utils/log.h"
#include "sync/commands/identity_helpers.h"
#include "sync/commands/texts.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

Value identity_reply(const std::string& device, const std::string& group) {
  Value result = Value::object();
  result["ok"] = true;
  result["device"] = device;
  result["group"] = group;
  return result;
}

}  // namespace

CommandResult handle_confirm_identity(Runner& runner, const Value&) {
  SyncState& state = runner.sync_state;
  if (state.identity_confirmed) return identity_reply(state.device, state.group.empty() ? state.device : state.group);

  auto joined = open_joined_backend(runner);
  if (!joined) return std::unexpected(joined.error());
  if (auto allocated = allocate_device_number(runner, *joined->store, joined->key); !allocated) {
    return std::unexpected(allocated.error());
  }
  auto roster = read_roster(*joined->store, joined->key);
  if (!roster) return std::unexpected(roster.error());
  auto group = allocate_group_number(*roster, state.device, state.device, std::nullopt);
  if (!group) return std::unexpected(group.error());

  set_state_group(state, *group);
  state.group_name.clear();
  state.group_name_at = 0;
  state.identity_confirmed = true;
  commit_identity_change(runner);
  utils::log_sync(fmt::format(fmt::runtime(command_text::kLogIdentityConfirmed), *group));
  return identity_reply(state.device, *group);
}

}  // namespace drel::sync_service
