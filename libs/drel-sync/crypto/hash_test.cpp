/*
 * Compares SHA-256, HMAC-SHA-256 and HKDF-SHA-256 with published answers, then pins how empty keys
 * and absent salts behave. Results are compared as lower-case hex, which keeps a failing case
 * readable.
 */
#include "drel-sync/crypto/hash.h"

#include <gtest/gtest.h>

#include "drel-utils/codec.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

// The decoded value is dereferenced unchecked, so callers must pass valid lower-case hex. The HKDF
// table also passes empty text, for an absent salt or info.
utils::Bytes hex(std::string_view text) { return *utils::hex_decode_lower(text); }

TEST(Hash, Sha256KnownAnswers) {
  EXPECT_EQ(utils::sha256_hex(utils::as_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(utils::sha256_hex(utils::as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, HmacRfc4231) {
  // Test case 2, and case 6 (a key longer than the block).
  EXPECT_EQ(utils::hex_encode(hmac_sha256(utils::as_bytes("Jefe"), utils::as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 131 bytes exceed SHA-256's 64-byte block, so HMAC first hashes the key down to 32 bytes.
  utils::Bytes long_key(131, 0xaa);
  EXPECT_EQ(utils::hex_encode(
                hmac_sha256(long_key, utils::as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key is a legal HMAC input, and both ways of writing one must give the same tag.
  EXPECT_EQ(hmac_sha256({}, {}), hmac_sha256(utils::Bytes{}, utils::as_bytes("")));
}

TEST(Hash, HkdfRfc5869) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    std::size_t length;
    const char* okm;
  };
  // HKDF produces output in 32-byte blocks, and neither length is a multiple of 32: 42 takes one
  // block and 10 bytes of a second, 82 takes two blocks and 18 bytes of a third.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
       "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
       "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
       "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::hex_encode(hkdf_sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length)), c.okm) << c.okm;
}

TEST(Hash, HkdfWithoutSaltEqualsZeroSalt) {
  utils::Bytes ikm(32, 7);
  // hkdf_sha256 leaves the salt parameter out when it is empty, so this pins the library's
  // default. HMAC pads short keys with zeros, which is why 32 zero bytes act as no salt.
  EXPECT_EQ(hkdf_sha256(ikm, {}, utils::as_bytes("label"), 32),
            hkdf_sha256(ikm, utils::Bytes(32, 0), utils::as_bytes("label"), 32));
}

}  // namespace
}  // namespace drel::sync
