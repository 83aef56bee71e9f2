#pragma once
// The service's two secrets (the sync key and the storage credential) with the identities
// they were saved for, kept as one JSON record inside the protected secret store.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "drel-platform/secret_store.h"
#include "sync/local/own_state_files.h"

namespace drel::sync_service {

struct Secrets {
  std::optional<std::string> dek;             // the 32-byte sync key, standard Base64
  std::optional<std::string> password;        // the storage credential for `backend_id`
  std::optional<std::string> backend_id;      // storage fingerprint the credential belongs to
  std::optional<std::string> dek_backend_id;  // library id on which the key was last confirmed
  bool operator==(const Secrets&) const = default;
  ~Secrets();  // wipes the key and the credential, in every copy
};

// The record as read at start; `error` is the text to log and remember when the store or
// its content could not be read (the record is then empty).
struct LoadedSecrets {
  Secrets secrets;
  std::optional<std::string> error;
};

// Reads the record once at start. Never fails: problems come back in `error`.
LoadedSecrets load_secrets(platform::SecretStore& store);

// The JSON form: keys in any order, null as absent, unknown keys ignored, duplicates refused.
std::expected<Secrets, std::string> parse_secrets(std::string_view text);

// Writes the record whole, or deletes the blob when it holds neither key nor credential.
// `old` is SetAside while the blob read at start could not be used, so it is kept aside
// rather than lost. The error is the user text.
std::expected<void, std::string> save_secrets(const Secrets& secrets, platform::SecretStore& store,
                                              platform::OldBlob old = platform::OldBlob::Replace);

inline constexpr const char* kSecretsReadFailedText = "读取机密存储失败: {}";
inline constexpr const char* kSecretsCorruptText = "机密存储内容损坏: {}";
inline constexpr const char* kSecretsClearFailedText = "清除机密存储失败: {}";
inline constexpr const char* kSecretsWriteFailedText = "写机密存储失败: {}";

}  // namespace drel::sync_service
