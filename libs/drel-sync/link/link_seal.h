#pragma once
// The sealed form of a configuration link: a key stretched from the passphrase with
// Argon2id, then XChaCha20-Poly1305 under a fixed label. Layout of the sealed bytes:
// 16-byte salt, 24-byte nonce, ciphertext with its 16-byte tag.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/crypto/aead.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/link_error.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

inline constexpr std::size_t kLinkSaltSize = 16;
inline constexpr std::size_t kSealedLinkMinSize = kLinkSaltSize + kXNonceSize + kAeadTagSize;  // 56
// Argon2id cost: 64 MiB, 3 passes, one lane.
inline constexpr unsigned long long kLinkPwhashPasses = 3;
inline constexpr std::size_t kLinkPwhashMemory = std::size_t{64} << 20;
// Associated data of every sealed link (22 bytes).
inline constexpr std::string_view kLinkSealLabel = "drelinput-sync/link-v1";

using LinkSalt = std::array<std::uint8_t, kLinkSaltSize>;

// The passphrase's key: Argon2id over the passphrase trimmed of white space at both ends.
SecretKey derive_link_key(std::string_view passphrase, const LinkSalt& salt);

// Salt, nonce, then the sealed payload JSON.
utils::Bytes seal_link_e1(std::string_view passphrase, std::string_view json, const LinkSalt& salt,
                          const XNonce& nonce);

// The payload JSON of sealed bytes of at least 56 bytes; `BadPassphrase` when the tag does
// not verify (wrong passphrase or damaged text).
LinkResult<platform::SecretBuffer> open_link_e1(std::string_view passphrase, utils::ByteView sealed);

}  // namespace drel::sync
