#pragma once
// Runner operations on its secrets: saving them, the key's confirmation on the configured
// library, building a backend with the stored credential, and when a library's learning data last
// synced. Main thread only.
#include <optional>
#include <string>

#include "sync/storage/backend_factory.h"

namespace drel::sync_service {

struct Runner;

// Saves the record. While the blob read at start was unusable it is kept aside first, so
// a key it may hold is never lost. Success clears the remembered store error; a failure is
// logged. True on success.
bool save_runner_secrets(Runner& runner);

// Records `library` as the library the stored key was confirmed on, when it is the
// configured one and not recorded yet.
void mark_key_verified(Runner& runner, std::optional<std::string> library);
// Forgets where the key was confirmed.
void forget_key_verification(Runner& runner);

// The key or the storage settings changed (or were loaded): the key-check token follows.
void refresh_key_check(Runner& runner);

// A backend for the configured storage with `override_secret`, else the stored credential.
sync::BackendOrText open_backend(const Runner& runner,
                                 const std::optional<std::string>& override_secret = std::nullopt);

// The time of the last successful learning-data round of `library` (0 when unknown).
std::uint64_t read_learn_last_ok(const Runner& runner, const std::optional<std::string>& library);

}  // namespace drel::sync_service
