/*
 * Seals a payload's JSON under a passphrase and opens it again. Both directions derive the key
 * from the passphrase and the salt, so salt and nonce stand unencrypted in front of the ciphertext
 * and are read back before anything is decrypted. The label and the Argon2id cost must stay as
 * they are, or links sealed earlier no longer open.
 */
#include "drel-sync/link/link_seal.h"

#include <sodium/core.h>
#include <sodium/crypto_pwhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "drel-utils/text.h"

namespace drel::sync {
namespace {

[[noreturn]] void pwhash_failed() {
  // Only an allocation of the 64 MiB work area can fail here.
  std::fputs("[drel-sync] Argon2id 失败\n", stderr);
  std::abort();
}

}  // namespace

SecretKey derive_link_key(std::string_view passphrase, const LinkSalt& salt) {
  // Calling this again is fine: libsodium returns 1 when it is already initialised, and only a
  // negative result is a failure.
  if (sodium_init() < 0) pwhash_failed();
  std::string_view trimmed = utils::trim_unicode_whitespace(passphrase);
  SecretKey key;
  if (crypto_pwhash(key.data(), SecretKey::kSize, trimmed.data(), trimmed.size(), salt.data(), kLinkPwhashPasses,
                    kLinkPwhashMemory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    pwhash_failed();
  }
  return key;  // the SecretKey overwrites its bytes when released
}

utils::Bytes seal_link_e1(std::string_view passphrase, std::string_view json, const LinkSalt& salt,
                          const XNonce& nonce) {
  const SecretKey key = derive_link_key(passphrase, salt);
  // For 100 bytes of JSON this is 16 + 24 + 100 + 16 = 156 bytes.
  utils::Bytes sealed(kLinkSaltSize + kXNonceSize + json.size() + kAeadTagSize);
  std::copy(salt.begin(), salt.end(), sealed.begin());
  std::copy(nonce.begin(), nonce.end(), sealed.begin() + kLinkSaltSize);
  xchacha20poly1305_encrypt(key, nonce, utils::as_bytes(kLinkSealLabel), utils::as_bytes(json),
                            std::span(sealed).subspan(kLinkSaltSize + kXNonceSize));
  return sealed;
}

LinkResult<platform::SecretBuffer> open_link_e1(std::string_view passphrase, utils::ByteView sealed) {
  // Has to come first: the copies at fixed offsets and the subtraction of the tag size below rely
  // on 56 bytes. Exactly 56 means an empty JSON text.
  if (sealed.size() < kSealedLinkMinSize) return std::unexpected(LinkError::Broken);
  LinkSalt salt;
  XNonce nonce;
  std::copy_n(sealed.begin(), kLinkSaltSize, salt.begin());
  std::copy_n(sealed.begin() + kLinkSaltSize, kXNonceSize, nonce.begin());
  const SecretKey key = derive_link_key(passphrase, salt);
  utils::ByteView body = sealed.subspan(kLinkSaltSize + kXNonceSize);
  platform::SecretBuffer json(body.size() - kAeadTagSize);
  if (!xchacha20poly1305_decrypt(key, nonce, utils::as_bytes(kLinkSealLabel), body, json.span())) {
    return std::unexpected(LinkError::BadPassphrase);
  }
  return json;
}

}  // namespace drel::sync
