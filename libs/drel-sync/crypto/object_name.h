#pragma once
// The store name of a blob: the content hash keyed with the files subkey, so every device
// of the library names equal contents alike and the store never sees the hash itself.
#include <string>
#include <string_view>

#include "drel-sync/content_hash.h"
#include "drel-sync/crypto/secret_key.h"

namespace drel::sync {

// 52 characters of a-z and 2-7: lower-case base32 of HMAC-SHA-256 (files subkey) over
// the bytes the lower-case hex hash encodes, or over the text itself when it is not
// lower-case hex.
std::string object_name(const SecretKey& files_key, std::string_view content_hash);
std::string object_name(const SecretKey& files_key, const ContentHash& content_hash);

}  // namespace drel::sync
