#pragma once
// What a configuration link carries: the storage settings, the storage credential, the
// certificate setting and the sync key text.
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/errors/link_error.h"

namespace drel::sync {

// The only payload version this program writes and reads.
inline constexpr std::uint64_t kLinkPayloadVersion = 1;

struct LinkPayload {
  ipc::Backend backend;
  bool skip_cert_verify = false;
  std::optional<std::string> secret;  // never for the vendor service
  std::string key;                    // the sync key text

  bool operator==(const LinkPayload&) const = default;
  ~LinkPayload();  // wipes the credential and the key text
};

// Compact JSON: "v", "backend", "skip_cert_verify" (only when true), "secret" (only when
// present), "key".
std::string link_payload_json(const LinkPayload& payload);

// Reads a payload's JSON. "v" decides first: a newer payload is too new whatever the rest
// of it holds. Then `Broken` when a member does not read, `TooNew` for a storage kind this
// program does not know. The credential and the key text are decoded straight into the
// payload, never through the generic JSON document.
LinkResult<LinkPayload> read_link_payload(std::string_view json);

}  // namespace drel::sync
