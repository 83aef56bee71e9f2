#pragma once
// The master sync key never touches store objects itself: each use gets its own subkey,
// and the header's key check proves a device holds the key without revealing it.
#include <string>
#include <string_view>

#include "drel-sync/crypto/secret_key.h"

namespace drel::sync {

enum class SubkeyPurpose { Files, DeviceRecord };

// HKDF-SHA-256 without salt, the master key as input key material, the purpose's label
// as info, 32 bytes out.
SecretKey derive_subkey(const SecretKey& master, SubkeyPurpose purpose);

// Standard base64 (44 characters) of HMAC-SHA-256 keyed with the master key over the
// key-check label; the header's "check".
std::string key_check_text(const SecretKey& master);

// Byte-for-byte equality with the master key's check text (no case folding, no trimming).
bool verify_key_check(std::string_view check, const SecretKey& master);

}  // namespace drel::sync
