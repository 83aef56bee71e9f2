#pragma once
// Making a configuration link and reading one back from pasted text.
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/link_error.h"
#include "drel-sync/link/link_payload.h"

namespace drel::sync {

struct DecodedLink {
  LinkPayload payload;
  SecretKey key;  // read from the payload's key text
};

// The plain link, or with a passphrase the sealed one (fresh random salt and nonce).
// Passphrase rules are the caller's.
std::string encode_link(const LinkPayload& payload, std::optional<std::string_view> passphrase);

// Finds, opens and reads a link. A passphrase that is empty after trimming counts as none.
// The checks run in a fixed order, which decides the error when several apply.
LinkResult<DecodedLink> decode_link(std::string_view pasted, std::optional<std::string_view> passphrase);

}  // namespace drel::sync
