#pragma once
// Storing and rolling back the sync key in the secrets, and what follows a new key, for the
// commands that change it.
#include <expected>
#include <optional>
#include <string>

#include "drel-sync/crypto/secret_key.h"

namespace drel::sync_service {

struct Runner;

// Saves the runner's secrets; the error is the save's user text. Success clears the
// remembered secret-store error.
std::expected<void, std::string> save_secrets_now(Runner& runner);

// Makes the main loop check the stored key against the store again.
void forget_checked_key(Runner& runner);

// Stores `key` as the sync key and returns the previous key text (none when there was
// none). When saving fails, the previous key is put back and the save's text returned.
std::expected<std::optional<std::string>, std::string> store_sync_key(Runner& runner, const sync::SecretKey& key);

// Puts the previous key text back after a failed key change; a failure is only logged.
void restore_previous_key(Runner& runner, std::optional<std::string> previous);

// Whether storing `key` over `previous` changed the key.
bool key_changed(const std::optional<std::string>& previous, const sync::SecretKey& key);

// After a new key was created or imported or a configuration link applied.
void reset_after_key_change(Runner& runner, bool reset, bool identity_confirmed);

}  // namespace drel::sync_service
