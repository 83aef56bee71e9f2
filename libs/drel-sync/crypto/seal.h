#pragma once
// Sealed objects: everything the service stores except the plain header. Byte 0 is the
// format (1 plain, 2 deflated; 3-15 reserved for newer versions), bytes 1-24 a fresh
// nonce, then the XChaCha20-Poly1305 ciphertext of the body with its 16-byte tag.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "drel-platform/random.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/crypto_error.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

class XChaChaDecryption;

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

// The ending of a sealed object read as it arrives: only the last bytes of its body are kept,
// and all of it is authenticated, so a large object's ending can be checked without holding
// the object.
class SealedEnding {
 public:
  SealedEnding(const SecretKey& key, std::string_view aad, std::size_t keep);
  ~SealedEnding();
  SealedEnding(const SealedEnding&) = delete;
  SealedEnding& operator=(const SealedEnding&) = delete;

  void feed(utils::ByteView piece);
  // Once every piece is in: the last `keep` bytes of the body (all of it when shorter), with
  // open_object's errors; none when the body is deflated, whose ending is known only once
  // it is inflated whole.
  CryptoResult<std::optional<utils::Bytes>> finish();

 private:
  // Decrypts what `held_` holds but its last 16 bytes, which may be the tag.
  void decrypt_all_but_tag();

  SecretKey key_;
  std::string aad_;
  std::size_t keep_;
  utils::Bytes header_;
  std::unique_ptr<XChaChaDecryption> decryption_;
  utils::Bytes held_;    // ciphertext not yet decrypted: the tag comes last
  utils::Bytes ending_;  // the last `keep_` bytes decrypted so far
  utils::Bytes scratch_;
};

// Blobs: sealed under the files subkey, bound to their object name.
utils::Bytes seal_blob(const SecretKey& files_key, std::string_view object_name, utils::ByteView content,
                       bool allow_deflate, platform::Random& random = platform::system_random());
CryptoResult<utils::Bytes> open_blob(const SecretKey& files_key, std::string_view object_name, utils::ByteView sealed);

}  // namespace drel::sync
