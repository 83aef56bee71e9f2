/*
 * Exercises both text forms of a sync key and the key check text. Keys come from fixed formulas,
 * so failures repeat. Accepted inputs must give back the same key, while refused ones must give
 * the exact error, which separates a wrong length from wrong characters.
 */
#include "drel-sync/crypto/key_text.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/subkeys.h"

namespace drel::sync {
namespace {

SecretKey sample_key() {
  std::array<std::uint8_t, 32> bytes{};
  // The product wraps modulo 256, giving 11, 64, 117 and so on; 53 is odd, so the 32 bytes all
  // differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 53 + 11);
  return SecretKey(bytes);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string without_dashes(std::string s) {
  std::erase(s, '-');
  return s;
}

TEST(KeyText, ShapeAndRoundTrip) {
  for (int seed = 0; seed < 50; ++seed) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 97 + i * i * 13);
    SecretKey key(bytes);
    std::string text = sync_key_to_text(key);
    ASSERT_EQ(text.size(), 64u);
    // Four characters and a dash make a step of 5, so dashes stand at 4, 9 and on to 59: 12 dashes
    // beside 52 characters make 64.
    for (std::size_t i = 4; i < text.size(); i += 5) EXPECT_EQ(text[i], '-');
    EXPECT_EQ(sync_key_from_text(text), key);
  }
}

TEST(KeyText, LenientReading) {
  SecretKey key = sample_key();
  std::string text = sync_key_to_text(key);
  std::string bare = without_dashes(text);
  // The variants differ from the shown form only in letter case, dashes and white space. The sixth
  // puts a no-break space, a next-line character and a line separator in a row, each encoded in
  // more than one byte.
  const std::string variants[] = {
      upper(text),
      bare,
      " \t" + text + "\r\n",
      bare.substr(0, 20) + "\n" + bare.substr(20, 10) + "\xE3\x80\x80" + bare.substr(30),  // ideographic space
      bare.substr(0, 8) + "\xEF\xBC\x8D" + bare.substr(8, 8) + "\xE2\x80\x93" + bare.substr(16, 8) + "\xE2\x80\x94" +
          bare.substr(24),  // full-width, en and em dashes
      bare.substr(0, 4) + "\xC2\xA0\xC2\x85\xE2\x80\xA8" + upper(bare.substr(4)),
      "--" + bare + "--",
  };
  for (const auto& v : variants) EXPECT_EQ(sync_key_from_text(v), key) << v;
}

TEST(KeyText, ExactRefusals) {
  std::string bare = without_dashes(sync_key_to_text(sample_key()));
  const std::string length = "同步密钥长度不对";
  const std::string characters = "同步密钥含非法字符";
  EXPECT_EQ(sync_key_from_text(bare.substr(0, 51)), std::unexpected(length));
  // With the 51 characters above, this 53-character text brackets the one accepted length.
  EXPECT_EQ(sync_key_from_text(bare + "a"), std::unexpected(length));
  EXPECT_EQ(sync_key_from_text(""), std::unexpected(length));
  EXPECT_EQ(sync_key_from_text("hello"), std::unexpected(length));
  // Replacing a character in place keeps the length at 52, so the refusal must come from the
  // alphabet and not from the length check.
  for (char bad : {'0', '1', '8', '9', '=', '_'}) {
    std::string t = bare;
    t[10] = bad;
    EXPECT_EQ(sync_key_from_text(t), std::unexpected(characters)) << bad;
  }
  // The 52nd character carries one bit: only a or q end a key text.
  std::string t = bare;
  // In base32, a is 00000 and q is 10000, so the four spare bits are zero. A final a becomes b
  // (00001); a final q becomes a, which the next line turns into c (00010). Both set a spare bit.
  t[51] = t[51] == 'a' ? 'b' : 'a';
  if (t[51] == 'a') t[51] = 'c';
  EXPECT_EQ(sync_key_from_text(t), std::unexpected(characters));
  t[51] = 'q';
  EXPECT_TRUE(sync_key_from_text(t));
  // 52 bytes, but one character is a two-byte letter: the alphabet refuses it.
  std::string accented = bare.substr(0, 50) + "\xC3\xA9";
  EXPECT_EQ(sync_key_from_text(accented), std::unexpected(characters));
}

TEST(KeyText, Base64FormOfTheSecrets) {
  SecretKey key = sample_key();
  std::string b64 = key_to_base64(key);
  EXPECT_EQ(b64.size(), 44u);
  EXPECT_EQ(key_from_base64(b64), key);
  EXPECT_EQ(key_from_base64("\xE3\x80\x80 " + b64 + "\n"), key);
  const auto not_base64 = std::unexpected(CryptoError::format("密钥不是合法 base64"));
  const auto wrong_length = std::unexpected(CryptoError::format("密钥长度不对"));
  EXPECT_EQ(key_from_base64(b64.substr(0, 43)), not_base64);  // padding missing
  // White space is trimmed at the ends only; inside the text it is refused, unlike in the base32
  // form.
  EXPECT_EQ(key_from_base64(b64.substr(0, 20) + " " + b64.substr(20)), not_base64);
  std::string bits = b64;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 32 bytes end in a group of two, so index 42 is the last character before the padding. Its two
  // spare bits are zero, which makes its alphabet index a multiple of 4, at most 60, and adding 1
  // stays inside the alphabet.
  bits[42] = alphabet[alphabet.find(bits[42]) + 1];  // the last character's two spare bits set
  EXPECT_EQ(key_from_base64(bits), not_base64);
  EXPECT_EQ(key_from_base64("!!!!"), not_base64);
  // Empty text is valid base64 for zero bytes, so the length check is what refuses it.
  EXPECT_EQ(key_from_base64(""), wrong_length);
  EXPECT_EQ(key_from_base64("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="), wrong_length);      // 31 bytes
  EXPECT_EQ(key_from_base64("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="), wrong_length);  // 34 bytes
}

TEST(KeyCheck, ByteForByteComparison) {
  SecretKey key = sample_key();
  std::string check = key_check_text(key);
  EXPECT_EQ(check.size(), 44u);
  EXPECT_EQ(check.back(), '=');
  EXPECT_TRUE(verify_key_check(check, key));
  // The check text is compared as it stands: a trailing newline, which key_from_base64 would trim,
  // makes it fail.
  EXPECT_FALSE(verify_key_check(check + "\n", key));
  EXPECT_FALSE(verify_key_check(upper(check), key));
  EXPECT_FALSE(verify_key_check("", key));
  std::array<std::uint8_t, 32> other{};
  EXPECT_FALSE(verify_key_check(check, SecretKey(other)));
}

}  // namespace
}  // namespace drel::sync
