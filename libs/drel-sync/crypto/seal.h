#pragma once
// Sealed objects: everything the service stores except the plain header. Byte 0 is the
// format (1 plain, 2 deflated; 3-15 reserved for newer versions), bytes 1-24 a fresh
// nonce, then the XChaCha20-Poly1305 ciphertext of the body with its 16-byte tag.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drel-platform/random.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/crypto_error.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

inline constexpr std::uint8_t kFormatPlain = 1;
inline constexpr std::uint8_t kFormatDeflated = 2;
inline constexpr std::uint8_t kNewestReservedFormat = 15;
inline constexpr std::size_t kSealOverhead = 1 + 24 + 16;  // the sealed size of an empty body
// Smallest plaintext worth deflating, and the most a deflated body may inflate to.
inline constexpr std::size_t kMinDeflateSize = 256;
inline constexpr std::size_t kMaxOpenedSize = std::size_t{64} * 1024 * 1024;

// The longest deflated body kept for a plaintext of `plain` bytes: d with d * 10 <= plain * 9
// (at most 90 %), computed without overflow.
constexpr std::size_t max_kept_deflated(std::size_t plain) { return plain - plain / 10 - (plain % 10 != 0 ? 1 : 0); }

// Never fails; the nonce comes from `random` (the system source unless a test injects one).
utils::Bytes seal_object(const SecretKey& key, std::string_view aad, utils::ByteView plaintext, bool allow_deflate,
                         platform::Random& random = platform::system_random());

// The body, or NewerVersion (format 3-15) or Corrupt (anything else that does not open,
// inflate within 64 MiB, or is too short). No plaintext survives a failed open.
CryptoResult<utils::Bytes> open_object(const SecretKey& key, std::string_view aad, utils::ByteView sealed);
// open_object of bytes it takes over: the body is opened inside their buffer, so a large
// object is not held twice (sealed and opened) while it opens.
CryptoResult<utils::Bytes> open_object_in_place(const SecretKey& key, std::string_view aad, utils::Bytes&& sealed);

// Blobs: sealed under the files subkey, bound to their object name.
utils::Bytes seal_blob(const SecretKey& files_key, std::string_view object_name, utils::ByteView content,
                       bool allow_deflate, platform::Random& random = platform::system_random());
CryptoResult<utils::Bytes> open_blob(const SecretKey& files_key, std::string_view object_name, utils::ByteView sealed);

}  // namespace drel::sync
