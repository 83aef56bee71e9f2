#pragma once
// HMAC-SHA-256 and HKDF-SHA-256 over OpenSSL. Plain SHA-256 and the content hash that names
// every file version are drel-utils/sha256.h.
#include <array>
#include <cstdint>

#include "drel-utils/bytes.h"

namespace drel::sync {

using Digest = std::array<std::uint8_t, 32>;

// RFC 2104 HMAC with SHA-256.
Digest hmac_sha256(utils::ByteView key, utils::ByteView data);

// RFC 5869 HKDF with SHA-256; an empty salt means HashLen zero bytes. `length` is at most
// 255 * 32.
utils::Bytes hkdf_sha256(utils::ByteView ikm, utils::ByteView salt, utils::ByteView info, std::size_t length);

}  // namespace drel::sync
