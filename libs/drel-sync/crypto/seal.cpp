#include "drel-sync/crypto/seal.h"

#include <algorithm>
#include <cstring>
#include <optional>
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
  if (sealed.empty()) return std::unexpected(CryptoError::corrupt());
  const std::uint8_t format = sealed[0];
  if (format > kFormatDeflated && format <= kNewestReservedFormat) return std::unexpected(CryptoError::newer_version());
  if (format != kFormatPlain && format != kFormatDeflated) return std::unexpected(CryptoError::corrupt());
  if (sealed.size() < kSealOverhead) return std::unexpected(CryptoError::corrupt());

  const bool is_deflated = format == kFormatDeflated;
  XNonce nonce{};
  std::memcpy(nonce.data(), sealed.data() + 1, nonce.size());
  utils::ByteView ciphertext = sealed.subspan(kHeaderSize);
  utils::Bytes body(ciphertext.size() - kAeadTagSize);
  if (!xchacha20poly1305_decrypt(key, nonce, {utils::as_bytes(aad), marker_if(is_deflated)}, ciphertext, body)) {
    wipe(body);
    return std::unexpected(CryptoError::corrupt());
  }
  if (!is_deflated) return body;
  std::optional<utils::Bytes> inflated = inflate_raw(body, kMaxOpenedSize);
  wipe(body);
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
