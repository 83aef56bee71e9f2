#pragma once
// What a configuration link carries: the storage settings, the storage credential, the
// certificate setting and the sync key text.
#include <optional>
#include <string>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/errors/link_error.h"
#include "drel-utils/json.h"

namespace drel::sync {

// The only payload version this program writes and reads.
inline constexpr std::uint64_t kLinkPayloadVersion = 1;

struct LinkPayload {
  ipc::Backend backend;
  bool skip_cert_verify = false;
  std::optional<std::string> secret;  // never for the vendor service
  std::string key;                    // the sync key text

  bool operator==(const LinkPayload&) const = default;
};

// Compact JSON: "v", "backend", "skip_cert_verify" (only when true), "secret" (only when
// present), "key".
std::string link_payload_json(const LinkPayload& payload);

// Reads the members of a payload object whose "v" was already checked: `Broken` when one
// does not read, `TooNew` for a storage kind this program does not know.
LinkResult<LinkPayload> read_link_payload(const utils::json::Value& object);

}  // namespace drel::sync
