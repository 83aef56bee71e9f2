#include "drel-sync/crypto/seal.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "drel-sync/crypto/aead.h"
#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/deflate.h"

namespace drel::sync {
namespace {

// Appended to the caller's associated data for a deflated body, so that a deflated body
// is never taken for a plain one or the reverse.
constexpr std::string_view kDeflateMarker = "|deflate";
constexpr std::size_t kHeaderSize = 1 + kXNonceSize;

utils::ByteView marker_if(bool is_deflated) {
  return is_deflated ? utils::as_bytes(kDeflateMarker) : utils::ByteView{};
}

}  // namespace

utils::Bytes seal_object(const SecretKey& key, std::string_view aad, utils::ByteView plaintext, bool allow_deflate,
                         platform::Random& random) {
  std::optional<utils::Bytes> deflated;
  if (allow_deflate && plaintext.size() >= kMinDeflateSize)
    deflated = deflate_raw_within(plaintext, max_kept_deflated(plaintext.size()));
  const bool is_deflated = deflated.has_value();
  utils::ByteView body = is_deflated ? utils::ByteView(*deflated) : plaintext;

  XNonce nonce{};
  random.fill(nonce);
  utils::Bytes sealed(kHeaderSize + body.size() + kAeadTagSize);
  sealed[0] = is_deflated ? kFormatDeflated : kFormatPlain;
  std::memcpy(sealed.data() + 1, nonce.data(), nonce.size());
  xchacha20poly1305_encrypt(key, nonce, {utils::as_bytes(aad), marker_if(is_deflated)}, body,
                            std::span(sealed).subspan(kHeaderSize));
  if (deflated) wipe(*deflated);
  return sealed;
}

CryptoResult<utils::Bytes> open_object(const SecretKey& key, std::string_view aad, utils::ByteView sealed) {
  return open_object_in_place(key, aad, utils::Bytes(sealed.begin(), sealed.end()));
}

CryptoResult<utils::Bytes> open_object_in_place(const SecretKey& key, std::string_view aad, utils::Bytes&& sealed) {
  utils::Bytes bytes = std::move(sealed);
  if (bytes.empty()) return std::unexpected(CryptoError::corrupt());
  const std::uint8_t format = bytes[0];
  if (format > kFormatDeflated && format <= kNewestReservedFormat) return std::unexpected(CryptoError::newer_version());
  if (format != kFormatPlain && format != kFormatDeflated) return std::unexpected(CryptoError::corrupt());
  if (bytes.size() < kSealOverhead) return std::unexpected(CryptoError::corrupt());

  const bool is_deflated = format == kFormatDeflated;
  XNonce nonce{};
  std::memcpy(nonce.data(), bytes.data() + 1, nonce.size());
  // The body is decrypted over its own ciphertext, then moved to the front of the buffer:
  // a large object is never held twice.
  const std::span<std::uint8_t> ciphertext = std::span(bytes).subspan(kHeaderSize);
  const std::size_t body_size = ciphertext.size() - kAeadTagSize;
  if (!xchacha20poly1305_decrypt(key, nonce, {utils::as_bytes(aad), marker_if(is_deflated)}, ciphertext,
                                 ciphertext.first(body_size))) {
    wipe(bytes);
    return std::unexpected(CryptoError::corrupt());
  }
  std::memmove(bytes.data(), ciphertext.data(), body_size);
  // The tail past the body still holds a copy of its last bytes.
  sodium_memzero(bytes.data() + body_size, bytes.size() - body_size);
  bytes.resize(body_size);
  if (!is_deflated) return bytes;
  std::optional<utils::Bytes> inflated = inflate_raw(bytes, kMaxOpenedSize);
  wipe(bytes);
  if (!inflated) return std::unexpected(CryptoError::corrupt());
  return std::move(*inflated);
}

utils::Bytes seal_blob(const SecretKey& files_key, std::string_view object_name, utils::ByteView content,
                       bool allow_deflate, platform::Random& random) {
  return seal_object(files_key, blob_aad(object_name), content, allow_deflate, random);
}

CryptoResult<utils::Bytes> open_blob(const SecretKey& files_key, std::string_view object_name, utils::ByteView sealed) {
  return open_object(files_key, blob_aad(object_name), sealed);
}

}  // namespace drel::sync
