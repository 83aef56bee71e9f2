/*
 * Seals byte strings with XChaCha20-Poly1305 and opens them again, deflating the body first when
 * that saves enough. A sealed object is a format byte, a nonce, the encrypted body and a tag.
 * Opening either works on the whole object in one buffer, or streams it through SealedEnding,
 * which authenticates everything but keeps only the last bytes of the body. Both paths must agree
 * on the format checks and associated data.
 */
#include "drel-sync/crypto/seal.h"

#include <algorithm>
#include <array>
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
// How much ciphertext an ending gathers before it decrypts: the pieces a transfer hands over
// are smaller, and one call per piece would cost more than the copy.
constexpr std::size_t kEndingBatch = 64 * 1024;

utils::ByteView marker_if(bool is_deflated) {
  return is_deflated ? utils::as_bytes(kDeflateMarker) : utils::ByteView{};
}

}  // namespace

utils::Bytes seal_object(const SecretKey& key, std::string_view aad, utils::ByteView plaintext, bool allow_deflate,
                         platform::Random& random) {
  // Stays empty when deflating is not allowed, the input is too short, or the output would pass
  // the limit; the plaintext is then sealed as it is.
  std::optional<utils::Bytes> deflated;
  if (allow_deflate && plaintext.size() >= kMinDeflateSize)
    deflated = deflate_raw_within(plaintext, max_kept_deflated(plaintext.size()));
  const bool is_deflated = deflated.has_value();
  utils::ByteView body = is_deflated ? utils::ByteView(*deflated) : plaintext;

  XNonce nonce{};
  // A nonce must not repeat under one key: that would expose the XOR of two bodies and undermine
  // the tag, so each seal draws a new one.
  random.fill(nonce);
  utils::Bytes sealed(kHeaderSize + body.size() + kAeadTagSize);
  sealed[0] = is_deflated ? kFormatDeflated : kFormatPlain;
  std::memcpy(sealed.data() + 1, nonce.data(), nonce.size());
  // The format byte is not passed as associated data itself. The marker binds it instead:
  // switching the byte between plain and deflated changes the associated data and the tag no
  // longer matches.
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
  // Tested before the size, so even a very short object in a reserved format reports a newer
  // version instead of corruption.
  if (format > kFormatDeflated && format <= kNewestReservedFormat) return std::unexpected(CryptoError::newer_version());
  if (format != kFormatPlain && format != kFormatDeflated) return std::unexpected(CryptoError::corrupt());
  // Must come before the tag size is subtracted below, which would wrap around on a shorter
  // object.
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
  // The body moves down by only the header size, so source and target overlap as soon as it is
  // longer than the header; memcpy would not be allowed here.
  std::memmove(bytes.data(), ciphertext.data(), body_size);
  // The tail past the body still holds a copy of its last bytes.
  sodium_memzero(bytes.data() + body_size, bytes.size() - body_size);
  bytes.resize(body_size);
  if (!is_deflated) return bytes;
  // The tag is already verified here, yet inflation is still capped, because a small body can
  // expand enormously.
  std::optional<utils::Bytes> inflated = inflate_raw(bytes, kMaxOpenedSize);
  wipe(bytes);
  if (!inflated) return std::unexpected(CryptoError::corrupt());
  return std::move(*inflated);
}

SealedEnding::SealedEnding(const SecretKey& key, std::string_view aad, std::size_t keep)
    : key_(key), aad_(aad), keep_(keep) {}

SealedEnding::~SealedEnding() {
  wipe(ending_);
  wipe(scratch_);
}

// Pieces may be cut anywhere, even inside the header. Once the header is complete, the decryption
// is set up a single time, and the rest of that same piece already counts as ciphertext.
void SealedEnding::feed(utils::ByteView piece) {
  if (header_.size() < kHeaderSize) {
    const std::size_t take = std::min(piece.size(), kHeaderSize - header_.size());
    header_.insert(header_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    piece = piece.subspan(take);
    if (header_.size() < kHeaderSize) return;
    const std::uint8_t format = header_[0];
    // Any other format fails in finish, whatever follows.
    if (format != kFormatPlain && format != kFormatDeflated) return;
    XNonce nonce{};
    std::memcpy(nonce.data(), header_.data() + 1, nonce.size());
    decryption_ = std::make_unique<XChaChaDecryption>(
        key_, nonce, AadPieces{utils::as_bytes(aad_), marker_if(format == kFormatDeflated)});
  }
  if (!decryption_) return;
  held_.insert(held_.end(), piece.begin(), piece.end());
  // With a 16-byte tag, decryption starts at 65552 held bytes and leaves the last 16 waiting.
  if (held_.size() >= kAeadTagSize + kEndingBatch) decrypt_all_but_tag();
}

void SealedEnding::decrypt_all_but_tag() {
  // The end of the object is not known yet, so the last bytes held could be the tag and must not
  // be decrypted. The min turns a shorter buffer into 0 instead of wrapping.
  const std::size_t ready = held_.size() - std::min(held_.size(), kAeadTagSize);
  if (ready == 0) return;
  scratch_.resize(ready);
  decryption_->update(utils::ByteView(held_).first(ready), scratch_.data());
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(ready));
  // Only the last `keep_` bytes of the body stay.
  if (ready >= keep_) {
    // This batch alone fills the ending, so whatever was kept before is replaced.
    ending_.assign(scratch_.end() - static_cast<std::ptrdiff_t>(keep_), scratch_.end());
  } else {
    ending_.insert(ending_.end(), scratch_.begin(), scratch_.end());
    // With keep_ at 100, an ending of 100 bytes and a batch of 30, the ending grows to 130 and
    // loses its oldest 30.
    if (ending_.size() > keep_) ending_.erase(ending_.begin(), ending_.end() - static_cast<std::ptrdiff_t>(keep_));
  }
  sodium_memzero(scratch_.data(), scratch_.size());
}

// Call once, after the last piece: it completes the decryption and moves the ending out. The
// ending counts as authentic only from here on, since the tag covers the whole object.
CryptoResult<std::optional<utils::Bytes>> SealedEnding::finish() {
  // The checks of open_object_in_place, in its order.
  if (header_.empty()) return std::unexpected(CryptoError::corrupt());
  const std::uint8_t format = header_[0];
  if (format > kFormatDeflated && format <= kNewestReservedFormat) return std::unexpected(CryptoError::newer_version());
  // A missing decryption means the header never filled up or its format is unknown.
  if (!decryption_ || held_.size() < kAeadTagSize) return std::unexpected(CryptoError::corrupt());
  decrypt_all_but_tag();
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::memcpy(tag.data(), held_.data(), kAeadTagSize);
  const bool authentic = decryption_->finish(tag);
  if (!authentic || format == kFormatDeflated) wipe(ending_);
  if (!authentic) return std::unexpected(CryptoError::corrupt());
  // An empty optional means the object is authentic but its ending is unavailable: the last bytes
  // of a deflated stream are not the last bytes of the content.
  if (format == kFormatDeflated) return std::optional<utils::Bytes>();
  return std::optional(std::move(ending_));
}

utils::Bytes seal_blob(const SecretKey& files_key, std::string_view object_name, utils::ByteView content,
                       bool allow_deflate, platform::Random& random) {
  // The object name goes into the associated data, so a blob stored under another name fails to
  // open.
  return seal_object(files_key, blob_aad(object_name), content, allow_deflate, random);
}

CryptoResult<utils::Bytes> open_blob(const SecretKey& files_key, std::string_view object_name, utils::ByteView sealed) {
  return open_object(files_key, blob_aad(object_name), sealed);
}

}  // namespace drel::sync
