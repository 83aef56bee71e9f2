/*
 * Checks the codecs against published vectors, by round trips over many lengths, and with texts
 * that must be refused because they are not the one canonical form. Padding is stripped from the
 * vectors where a codec works without it.
 */
#include "drel-utils/codec.h"

#include <gtest/gtest.h>

namespace drel::utils {
namespace {

std::string strip_padding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// RFC 4648 section 10.
struct Rfc4648 {
  const char* plain;
  const char* base32;
  const char* base64;
};
constexpr Rfc4648 kRfcVectors[] = {
    {"", "", ""},
    {"f", "MY======", "Zg=="},
    {"fo", "MZXQ====", "Zm8="},
    {"foo", "MZXW6===", "Zm9v"},
    {"foob", "MZXW6YQ=", "Zm9vYg=="},
    {"fooba", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "MZXW6YTBOI======", "Zm9vYmFy"},
};

TEST(Codec, Rfc4648Vectors) {
  for (const auto& v : kRfcVectors) {
    Bytes plain = to_bytes(v.plain);
    EXPECT_EQ(base32_encode(plain), strip_padding(v.base32));
    EXPECT_EQ(base32_decode(strip_padding(v.base32)), plain);
    EXPECT_EQ(base64_encode(plain), v.base64);
    EXPECT_EQ(base64_decode(v.base64), plain);
    // The standard texts serve for base64url too, as none of these vectors contains "+" or "/".
    EXPECT_EQ(base64url_decode(strip_padding(v.base64)), plain);
  }
}

TEST(Codec, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(base32_decode(base32_encode(data)), data) << n;
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data) << n;
    EXPECT_EQ(hex_decode_lower(hex_encode(data)), data) << n;
    // Lengths 0 to 69 cover each partial last group. The byte wraps modulo 256, giving 251, 32, 69
    // and so on.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 251));
  }
}

TEST(Codec, UrlAlphabetDiffersFromStandard) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the only two where the alphabets
  // differ.
  Bytes data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64url_encode(data), "-_-_");
  EXPECT_FALSE(base64url_decode("+/+/"));
  EXPECT_FALSE(base64_decode("-_-_"));
}

TEST(Codec, RefusesNonCanonicalText) {
  // Base32: lowercase, padding, impossible lengths, non-zero pad bits.
  EXPECT_FALSE(base32_decode("my"));
  EXPECT_FALSE(base32_decode("MY======"));
  // One character carries 5 bits, less than a byte. Three leave 7 bits over and six leave 6, so a
  // whole character would be spare.
  EXPECT_FALSE(base32_decode("M"));
  EXPECT_FALSE(base32_decode("MZX"));
  EXPECT_FALSE(base32_decode("MZXW6Y"));
  // Two characters hold 10 bits, 2 of them unused. "Z" is 25, binary 11001, and leaves 01 there;
  // "Y" is 24 and leaves 00.
  EXPECT_FALSE(base32_decode("MZ"));  // "MY" is the only canonical form of "f"
  EXPECT_FALSE(base32_decode("MY1"));
  // Base64: missing padding, extra padding, pad bits, white space, "=" inside.
  EXPECT_FALSE(base64_decode("Zg"));
  EXPECT_FALSE(base64_decode("Zg="));
  EXPECT_FALSE(base64_decode("Zg==="));
  // At most two "=" are stripped, so "Z=" remains and fails on the alphabet, as "====" does below.
  EXPECT_FALSE(base64_decode("Z==="));
  // "h" is 33, binary 100001, so its four unused low bits are not zero.
  EXPECT_FALSE(base64_decode("Zh=="));
  EXPECT_FALSE(base64_decode("Zm9v\n"));
  EXPECT_FALSE(base64_decode("Zg==Zm9v"));
  EXPECT_FALSE(base64_decode("===="));
  EXPECT_FALSE(base64url_decode("Zg=="));
  EXPECT_FALSE(base64url_decode("Zh"));
  EXPECT_FALSE(base64url_decode("Z"));
  // Hex: upper case, odd length, other characters.
  EXPECT_FALSE(hex_decode_lower("AB"));
  EXPECT_FALSE(hex_decode_lower("abc"));
  EXPECT_FALSE(hex_decode_lower("zz"));
  EXPECT_EQ(hex_decode_lower("00ff"), (Bytes{0x00, 0xff}));
}

}  // namespace
}  // namespace drel::utils
