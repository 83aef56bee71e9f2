#pragma once
// XChaCha20-Poly1305 (IETF construction, 24-byte nonce, 16-byte tag). Built from
// libsodium's HChaCha20 and OpenSSL's ChaCha20-Poly1305, which gives output byte-identical
// to libsodium's crypto_aead_xchacha20poly1305_ietf_* at about three times its speed.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "drel-sync/crypto/secret_key.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kAeadTagSize = 16;
using XNonce = std::array<std::uint8_t, kXNonceSize>;

// Associated data given in pieces is authenticated as their concatenation, so a caller
// that adds a suffix need not copy the whole.
using AadPieces = std::initializer_list<utils::ByteView>;

// Writes plaintext.size() + 16 bytes (ciphertext, then tag) to `out`.
void xchacha20poly1305_encrypt(const SecretKey& key, const XNonce& nonce, AadPieces aad, utils::ByteView plaintext,
                               std::span<std::uint8_t> out);
inline void xchacha20poly1305_encrypt(const SecretKey& key, const XNonce& nonce, utils::ByteView aad,
                                      utils::ByteView plaintext, std::span<std::uint8_t> out) {
  xchacha20poly1305_encrypt(key, nonce, AadPieces{aad}, plaintext, out);
}

// `sealed` is ciphertext followed by its tag; writes sealed.size() - 16 bytes to `out`.
// False when the tag does not verify; `out` then holds zeros only.
bool xchacha20poly1305_decrypt(const SecretKey& key, const XNonce& nonce, AadPieces aad, utils::ByteView sealed,
                               std::span<std::uint8_t> out);
inline bool xchacha20poly1305_decrypt(const SecretKey& key, const XNonce& nonce, utils::ByteView aad,
                                      utils::ByteView sealed, std::span<std::uint8_t> out) {
  return xchacha20poly1305_decrypt(key, nonce, AadPieces{aad}, sealed, out);
}

// xchacha20poly1305_decrypt of a ciphertext that arrives in pieces. What `update` writes is
// unauthenticated until `finish` has verified the tag: a caller keeps it to itself until then,
// and wipes it when the tag fails.
class XChaChaDecryption {
 public:
  XChaChaDecryption(const SecretKey& key, const XNonce& nonce, AadPieces aad);
  ~XChaChaDecryption();
  XChaChaDecryption(const XChaChaDecryption&) = delete;
  XChaChaDecryption& operator=(const XChaChaDecryption&) = delete;

  // Writes ciphertext.size() bytes to `out`.
  void update(utils::ByteView ciphertext, std::uint8_t* out);
  // Whether the ciphertext given so far carries `tag`. Called once, last.
  bool finish(const std::array<std::uint8_t, kAeadTagSize>& tag);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace drel::sync
