/*
 * Reads the library header from the store and compares it with a key, and builds the WebDAV texts
 * shown to the user. The key check goes through the header read, so a failed request or a broken
 * header reaches the caller with the read's own text.
 */
#include "sync/commands/remote_library.h"

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/net/webdav_url.h"
#include "drel-utils/fill.h"
#include "sync/commands/masked_url.h"
#include "sync/commands/texts.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {

std::expected<std::optional<sync::Meta>, std::string> read_remote_meta(sync::StorageBackend& backend) {
  auto got = backend.get(sync::meta_key());
  if (!got) return std::unexpected(sync::user_text(got.error()));
  // The request succeeded but found no object: an empty optional, which callers must tell apart
  // from an error.
  if (!*got) return std::optional<sync::Meta>{};
  auto meta = sync::meta_from_json(utils::as_text(**got));
  if (!meta) return std::unexpected(sync::user_text(meta.error()));
  return std::optional<sync::Meta>{std::move(*meta)};
}

std::expected<void, std::string> verify_remote_key(sync::StorageBackend& backend, const sync::SecretKey& key) {
  auto meta = read_remote_meta(backend);
  if (!meta) return std::unexpected(meta.error());
  // An absent header is refused like a foreign key; the first test also guards the dereference in
  // the second.
  if (!*meta || !sync::verify_key_check((*meta)->check, key)) {
    return std::unexpected(user_text(sync::SyncError::already_initialized()));
  }
  return {};
}

std::string configured_webdav_url(const Runner& runner) {
  const auto& backend = runner.settings.backend;
  if (!backend || !backend->webdav()) return {};
  return masked_url(sync::normalize_webdav_url(backend->webdav()->url));
}

std::string explain_missing_base_dir(const Runner& runner, const sync::StorageError& error) {
  std::string text = sync::user_text(error);
  const auto& backend = runner.settings.backend;
  if (backend && backend->webdav() &&
      sync::normalize_webdav_url(backend->webdav()->url).find(sync::kPresetWebdavHost) != std::string::npos) {
    // The hint's template takes the original error text as its argument.
    return utils::fill(command_text::kPresetProviderHint, text);
  }
  return text;
}

}  // namespace drel::sync_service
