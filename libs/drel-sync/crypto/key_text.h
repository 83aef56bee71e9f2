#pragma once
// The two text forms of the master sync key: the text shown to users (lower-case base32
// in 13 groups of 4, read back leniently) and standard base64 as kept in the secrets.
#include <expected>
#include <string>
#include <string_view>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/crypto_error.h"

namespace drel::sync {

// "xxxx-xxxx-…-xxxx": 64 characters.
std::string sync_key_to_text(const SecretKey& key);

// Ignores white space, dashes (also U+2013, U+2014, U+FF0D) and letter case. Errors are
// plain texts: "同步密钥长度不对" or "同步密钥含非法字符".
std::expected<SecretKey, std::string> sync_key_from_text(std::string_view text);

// Canonical standard base64 (white space at both ends ignored) of exactly 32 bytes.
// Errors: `Format` with "密钥不是合法 base64" or "密钥长度不对".
CryptoResult<SecretKey> key_from_base64(std::string_view text);
// The form kept in the secrets: 44 characters with "=" padding.
std::string key_to_base64(const SecretKey& key);

}  // namespace drel::sync
