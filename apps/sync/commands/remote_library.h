#pragma once
// What the storage and key commands ask of the library header in the store, with the
// errors already turned into user texts.
#include <expected>
#include <optional>
#include <string>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/storage_backend.h"
#include "drel-sync/remote/meta.h"

namespace drel::sync_service {

struct Runner;

// "meta.json": none when absent; a header that does not parse, or a failed request, gives
// its user text.
std::expected<std::optional<sync::Meta>, std::string> read_remote_meta(sync::StorageBackend& backend);

// The store holds a header for exactly this key; otherwise the "library exists" text or
// the read's text.
std::expected<void, std::string> verify_remote_key(sync::StorageBackend& backend, const sync::SecretKey& key);

// The normalised WebDAV address of the configured storage, credentials masked; empty for
// other kinds.
std::string configured_webdav_url(const Runner& runner);

// The text for a base folder that could not be created, with a hint for the preset
// provider that refuses folders at its root.
std::string explain_missing_base_dir(const Runner& runner, const sync::StorageError& error);

}  // namespace drel::sync_service
