/*
 * Moves the service's secrets between memory and the protected store as one JSON text. Loading
 * fetches the bytes and parses them, turning a failure of either step into a text beside an empty
 * record. Saving serialises the record, or deletes the blob when key and credential are both
 * absent.
 */
#include "sync/local/secrets.h"

#include <utility>

#include "drel-platform/secret_buffer.h"
#include "drel-utils/fill.h"
#include "sync/local/secrets_json.h"

namespace drel::sync_service {
namespace {

std::string fill(const char* pattern, std::string_view text) { return utils::fill(pattern, text); }

}  // namespace

Secrets::~Secrets() {
  if (dek) platform::wipe(*dek);
  if (password) platform::wipe(*password);
}

std::expected<Secrets, std::string> parse_secrets(std::string_view text) { return read_secrets_json(text); }

LoadedSecrets load_secrets(platform::SecretStore& store) {
  auto loaded = store.load_secret_bytes();
  if (!loaded) return {{}, fill(kSecretsReadFailedText, loaded.error())};
  // No blob yet is not a failure: the record comes back empty and `error` stays unset.
  if (!loaded->has_value()) return {};
  // The plain bytes are a SecretBuffer: zeroed when released, parsed or not.
  auto secrets = parse_secrets((*loaded)->text());
  if (!secrets) return {{}, fill(kSecretsCorruptText, secrets.error())};
  // Secrets declares a destructor and so has no implicit move: this copies the record, and the
  // parsed one wipes its own texts on return.
  return {*secrets, std::nullopt};
}

std::expected<void, std::string> save_secrets(const Secrets& secrets, platform::SecretStore& store,
                                              platform::OldBlob old) {
  if (!secrets.dek && !secrets.password) {
    // Without key or credential there is nothing worth protecting: the identities go too.
    auto deleted = store.delete_secret_bytes(old);
    if (!deleted) return std::unexpected(fill(kSecretsClearFailedText, deleted.error()));
    return {};
  }
  platform::SecretText text = write_secrets_json(secrets);
  auto saved = store.save_secret_bytes(utils::as_bytes(std::string_view(text.data(), text.size())), old);
  // Wiped before the result is looked at, so a failed save drops the plain text as well.
  platform::wipe(text);
  if (!saved) return std::unexpected(fill(kSecretsWriteFailedText, saved.error()));
  return {};
}

}  // namespace drel::sync_service
