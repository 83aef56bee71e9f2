#include "drel-sync/crypto/aead.h"

#include <openssl/evp.h>
#include <sodium/core.h>
#include <sodium/crypto_core_hchacha20.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drel::sync {
namespace {

[[noreturn]] void aead_failed() {
  std::fputs("[drel-sync] ChaCha20-Poly1305 失败\n", stderr);
  std::abort();
}

const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = [] {
    if (sodium_init() < 0) aead_failed();
    return EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  }();
  if (cipher == nullptr) aead_failed();
  return cipher;
}

// The XChaCha20 reduction: a subkey from HChaCha20 over the nonce's first 16 bytes, and
// a 12-byte IETF nonce of four zero bytes and the nonce's last 8 bytes.
struct IetfParams {
  SecretKey subkey;
  std::array<std::uint8_t, 12> nonce{};
};

IetfParams reduce(const SecretKey& key, const XNonce& nonce) {
  IetfParams p;
  crypto_core_hchacha20(p.subkey.data(), nonce.data(), key.data(), nullptr);
  std::memcpy(p.nonce.data() + 4, nonce.data() + 16, 8);
  return p;
}

// A context per call: freeing it cleanses the key state OpenSSL keeps inside (the subkey,
// and the keystream of a last partial block). A context kept per thread and keyed afresh
// saves less than cleansing it after each call would cost.
class CipherCtx {
 public:
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) aead_failed();
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// EVP takes int lengths; feed long inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

void start(EVP_CIPHER_CTX* ctx, const IetfParams& p, AadPieces aad, int encrypt) {
  if (EVP_CipherInit_ex2(ctx, chacha20_poly1305(), p.subkey.data(), p.nonce.data(), encrypt, nullptr) != 1)
    aead_failed();
  for (utils::ByteView piece : aad) {
    for (std::size_t at = 0; at < piece.size(); at += kPiece) {
      int outl = 0;
      int n = static_cast<int>(std::min(kPiece, piece.size() - at));
      if (EVP_CipherUpdate(ctx, nullptr, &outl, piece.data() + at, n) != 1) aead_failed();
    }
  }
}

void run(EVP_CIPHER_CTX* ctx, utils::ByteView in, std::uint8_t* out) {
  for (std::size_t at = 0; at < in.size(); at += kPiece) {
    int outl = 0;
    int n = static_cast<int>(std::min(kPiece, in.size() - at));
    if (EVP_CipherUpdate(ctx, out + at, &outl, in.data() + at, n) != 1 || outl != n) aead_failed();
  }
}

}  // namespace

void xchacha20poly1305_encrypt(const SecretKey& key, const XNonce& nonce, AadPieces aad, utils::ByteView plaintext,
                               std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) aead_failed();
  IetfParams p = reduce(key, nonce);
  CipherCtx ctx;
  start(ctx.get(), p, aad, 1);
  run(ctx.get(), plaintext, out.data());
  int outl = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + plaintext.size(), &outl) != 1 || outl != 0) aead_failed();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()) != 1)
    aead_failed();
}

bool xchacha20poly1305_decrypt(const SecretKey& key, const XNonce& nonce, AadPieces aad, utils::ByteView sealed,
                               std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) aead_failed();
  std::size_t body = sealed.size() - kAeadTagSize;
  XChaChaDecryption decryption(key, nonce, aad);
  decryption.update(sealed.first(body), out.data());
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + body, kAeadTagSize);
  if (decryption.finish(tag)) return true;
  // OpenSSL decrypts before it checks the tag: nothing of a forged body may stay behind.
  if (!out.empty()) sodium_memzero(out.data(), out.size());
  return false;
}

// The context itself, not a CipherCtx: a type of this file's own may not be a member of a
// type the header names.
struct XChaChaDecryption::Context {
  Context() : cipher(EVP_CIPHER_CTX_new()) {
    if (cipher == nullptr) aead_failed();
  }
  ~Context() { EVP_CIPHER_CTX_free(cipher); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  EVP_CIPHER_CTX* cipher;
};

XChaChaDecryption::XChaChaDecryption(const SecretKey& key, const XNonce& nonce, AadPieces aad)
    : context_(std::make_unique<Context>()) {
  start(context_->cipher, reduce(key, nonce), aad, 0);
}

XChaChaDecryption::~XChaChaDecryption() = default;

void XChaChaDecryption::update(utils::ByteView ciphertext, std::uint8_t* out) {
  run(context_->cipher, ciphertext, out);
}

bool XChaChaDecryption::finish(const std::array<std::uint8_t, kAeadTagSize>& tag) {
  EVP_CIPHER_CTX* ctx = context_->cipher;
  // The tag is compared when the decryption ends, so it may be set after the ciphertext.
  std::array<std::uint8_t, kAeadTagSize> expected = tag;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, expected.data()) != 1) aead_failed();
  std::uint8_t none[1];
  int outl = 0;
  return EVP_CipherFinal_ex(ctx, none, &outl) == 1;
}

}  // namespace drel::sync
