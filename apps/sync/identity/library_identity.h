#pragma once
// Texts that tie the local secrets to the configured storage: the storage fingerprint
// (which storage, which credential holder), the library id (which sync library inside it)
// and the checks run on the stored identities when the settings change.
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/crypto/secret_key.h"
#include "sync/local/secrets.h"

namespace drel::sync_service {

// "webdav\n{url}\n{user}", "s3\n{endpoint}\n{bucket}\n{access_key_id}", "official\n{account_id}";
// addresses without trailing "/", the bucket trimmed. None for no or an unknown backend.
std::optional<std::string> backend_fingerprint(const std::optional<ipc::Backend>& backend);
// The fingerprint, and for S3 "\n" and the prefix trimmed of white space and "/" at both ends.
std::optional<std::string> library_id(const std::optional<ipc::Backend>& backend);
// Whether the two backends name different storage or credential holders.
bool backend_changed(const std::optional<ipc::Backend>& before, const std::optional<ipc::Backend>& after);
// A fingerprint of the vendor service: its credential is an access token worth revoking.
bool is_official_fingerprint(std::string_view fingerprint);

// The library id, "\n" and the store header's key check of the stored key: names one
// library together with one key without revealing the key. None without a library id or
// a usable stored key.
std::optional<std::string> key_check_token(const ipc::SyncSettings& settings, const Secrets& secrets);

// The stored sync key, or the user text of why there is none.
std::expected<sync::SecretKey, std::string> load_sync_key(const Secrets& secrets);
// Whether the stored key was last confirmed on the configured library.
bool key_confirmed(const ipc::SyncSettings& settings, const Secrets& secrets);

inline constexpr std::string_view kNoSyncKeyText = "本机还没有同步密钥";

// Rewrites stored identities of an older text form (addresses with a trailing "/") to the
// current one. True when anything changed.
bool upgrade_backend_ids(Secrets& secrets, const std::optional<ipc::Backend>& backend);
// Drops the credential and its fingerprint when they belong to other storage than
// `backend`. The key and its confirmation stay. True when it dropped them.
bool clear_credentials_on_backend_change(Secrets& secrets, const std::optional<ipc::Backend>& backend);

}  // namespace drel::sync_service
