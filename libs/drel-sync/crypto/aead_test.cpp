/*
 * Compares the sealing and opening functions with libsodium's own XChaCha20-Poly1305, in both
 * directions. Keys, nonces and messages are computed from small seeds, so a failure repeats
 * exactly. Further tests check what a failed opening leaves in the output buffer, and that
 * splitting the associated data changes nothing.
 */
#include "drel-sync/crypto/aead.h"

#include <sodium.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// The cast wraps modulo 256: seed 9 gives 279 for the first byte, stored as 23, and the next bytes
// count up from there.
SecretKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return SecretKey(bytes);
}

// The XOR with i >> 8 changes the pattern from one 256-byte block to the next; without it the
// bytes would repeat every 256, and a misplaced block could go unseen.
utils::Bytes pattern(std::size_t n, std::uint8_t seed) {
  utils::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 8));
  return out;
}

// libsodium's own XChaCha20-Poly1305 is the reference: the same input must give the same
// bytes, and each side must open what the other wrote.
TEST(Aead, ByteIdenticalToLibsodium) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  // The sizes sit around Poly1305's 16-byte block and ChaCha20's 64-byte block, where padding and
  // partial blocks matter. Size 0 seals to a tag alone.
  for (std::size_t n : {0, 1, 15, 16, 63, 64, 65, 1000, 4096, 100003}) {
    SecretKey key = test_key(static_cast<std::uint8_t>(n));
    XNonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(n + i * 3);
    utils::Bytes plain = pattern(n, 1);
    // The associated data varies in length as well: none for n = 0, 16 bytes for n = 16, 27 for n
    // = 64 and 1 for n = 1000.
    utils::Bytes aad = pattern(n % 37, 2);

    utils::Bytes ours(n + kAeadTagSize);
    xchacha20poly1305_encrypt(key, nonce, aad, plain, ours);
    utils::Bytes theirs(n + kAeadTagSize);
    unsigned long long theirs_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &theirs_len, plain.data(), plain.size(), aad.data(),
                                               aad.size(), nullptr, nonce.data(), key.data());
    ASSERT_EQ(theirs_len, theirs.size());
    EXPECT_EQ(ours, theirs) << n;

    utils::Bytes opened(n);
    unsigned long long opened_len = 0;
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &opened_len, nullptr, ours.data(), ours.size(),
                                                         aad.data(), aad.size(), nonce.data(), key.data()),
              0);
    EXPECT_EQ(opened, plain);
    utils::Bytes back(n);
    EXPECT_TRUE(xchacha20poly1305_decrypt(key, nonce, aad, theirs, back));
    EXPECT_EQ(back, plain);
  }
}

TEST(Aead, FailedDecryptLeavesOnlyZeros) {
  SecretKey key = test_key(9);
  XNonce nonce{};
  utils::Bytes plain = pattern(5000, 3);
  utils::Bytes sealed(plain.size() + kAeadTagSize);
  xchacha20poly1305_encrypt(key, nonce, {}, plain, sealed);
  // Only the tag is damaged, so the body would still decrypt to the true plaintext if it were not
  // wiped.
  sealed.back() ^= 1;  // the tag
  // The buffer starts as 0x55, so zeros found afterwards must have been written by the call.
  utils::Bytes out(plain.size(), 0x55);
  EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, {}, sealed, out));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
}

utils::Bytes sodium_sealed(const SecretKey& key, const XNonce& nonce, utils::ByteView aad, utils::ByteView plain) {
  utils::Bytes out(plain.size() + kAeadTagSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
  return out;
}

// Associated data in pieces is authenticated as the pieces joined, wherever they split.
TEST(Aead, AadPiecesAreTheirConcatenation) {
  ASSERT_GE(sodium_init(), 0);
  SecretKey key = test_key(4);
  XNonce nonce{};
  nonce.fill(7);
  utils::Bytes plain = pattern(100, 5);
  utils::Bytes aad = pattern(40, 6);
  utils::ByteView whole(aad);
  // Cuts at 0 and 40 make one piece empty, 16 falls on a Poly1305 block boundary, and 1 and 39
  // fall inside a block.
  for (std::size_t cut : {0, 1, 16, 39, 40}) {
    utils::Bytes ours(plain.size() + kAeadTagSize);
    xchacha20poly1305_encrypt(key, nonce, {whole.first(cut), whole.subspan(cut)}, plain, ours);
    EXPECT_EQ(ours, sodium_sealed(key, nonce, aad, plain)) << cut;
    utils::Bytes back(plain.size());
    EXPECT_TRUE(xchacha20poly1305_decrypt(key, nonce, {whole.first(cut), whole.subspan(cut)}, ours, back)) << cut;
    // Opening with the undivided data shows that the split leaves no trace in the sealed bytes.
    EXPECT_TRUE(xchacha20poly1305_decrypt(key, nonce, {whole}, ours, back)) << cut;
  }
}

}  // namespace
}  // namespace drel::sync
