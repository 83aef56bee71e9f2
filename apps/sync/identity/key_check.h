#pragma once
// The stored key as the configured library knows it: its key-check token, worked out once when
// the key is set or loaded or the storage settings change, and read wherever data are tied to
// one library and key (learning states, usage reports, update notices, the format check).
#include <optional>
#include <string>

#include "drel-sync-ipc/settings.h"
#include "sync/local/secrets.h"

namespace drel::sync_service {

struct KeyCheck {
  std::optional<std::string> token;  // none without a library id or a usable stored key
};

// Works the token out again from the settings and secrets now in force.
void update_key_check(KeyCheck& check, const ipc::SyncSettings& settings, const Secrets& secrets);

}  // namespace drel::sync_service
