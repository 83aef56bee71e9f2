// Configuration links: the plain form against an independent encoder
// (testdata/make_link_vectors.py), the sealed form against libsodium's own calls, finding a
// link in reflowed text, and the error each kind of damage gives.
#include "drel-sync/link/link_codec.h"

#include <sodium/crypto_aead_xchacha20poly1305.h>
#include <sodium/crypto_pwhash.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drel-sync/crypto/key_text.h"
#include "drel-sync/link/link_seal.h"
#include "drel-sync/link/link_text.h"
#include "drel-utils/codec.h"
#include "drel-utils/json.h"

namespace drel::sync {
namespace {

using utils::json::Value;

// Looks in the folder named by DREL_TEST_DATA, or in the working directory when that is unset. On
// a parse failure it records the failure and returns an empty value instead of stopping, so
// callers must check that a member is there before using it. A file that does not open leaves the
// text empty and shows up as a parse failure.
Value load_vectors() {
  const char* dir = std::getenv("DREL_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : ".") + "/link_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto value = utils::json::parse_strict(text.str());
  if (!value) ADD_FAILURE() << "link_vectors.json: " << value.error().text();
  return value ? *value : Value();
}

// With the default fill the first byte differs from the others, so a key that came back in reverse
// order would not compare equal.
SecretKey test_key(std::uint8_t fill = 7) {
  std::array<std::uint8_t, SecretKey::kSize> bytes{};
  bytes.fill(fill);
  bytes[0] = 1;
  return SecretKey(bytes);
}

LinkPayload webdav_payload() {
  LinkPayload p;
  p.backend.kind = ipc::WebdavBackend{"https://dav.example.com/dav", "alice"};
  p.secret = "s3cret";
  p.key = sync_key_to_text(test_key());
  return p;
}

// Packs any text with a valid check, going round the payload writer. That lets a test reach the
// JSON reader with content that encode_link does not write.
std::string link_of_json(std::string_view json) {
  return std::string(kLinkPrefix) + pack_checked(utils::as_bytes(json));
}

// Needs a link that begins with the prefix. For a sealed link the result would still include the
// mark and its dot.
std::string payload_of(const std::string& link) { return link.substr(kLinkPrefix.size()); }

// Also returns Broken when decoding succeeds, so comparing with Broken is not enough by itself:
// the expectation inside is what reports a link that should have failed.
LinkError error_of(std::string_view text, std::optional<std::string_view> passphrase = std::nullopt) {
  auto decoded = decode_link(text, passphrase);
  EXPECT_FALSE(decoded.has_value()) << text;
  return decoded ? LinkError::Broken : decoded.error();
}

TEST(LinkVectors, PlainLinksMatchTheIndependentEncoder) {
  Value doc = load_vectors();
  ASSERT_TRUE(doc.contains("plain_links"));
  // Keeps a cut-down vector file from letting the loop below pass with few or no cases.
  ASSERT_GE(doc["plain_links"].size(), 5u);
  for (const auto& v : doc["plain_links"]) {
    auto backend = ipc::read_backend(v["backend"]);
    ASSERT_TRUE(backend) << backend.error();
    LinkPayload payload;
    payload.backend = *backend;
    payload.skip_cert_verify = v["skip_cert_verify"].get<bool>();
    // A null in the vectors leaves the secret unset, which is not the same payload as one with an
    // empty secret.
    if (!v["secret"].is_null()) payload.secret = v["secret"].get<std::string>();
    payload.key = v["key_text"].get<std::string>();

    // Compared before the link, so a difference in member order or spacing shows up as readable
    // JSON and not only as differing base64.
    EXPECT_EQ(link_payload_json(payload), v["json"].get<std::string>());
    EXPECT_EQ(encode_link(payload, std::nullopt), v["link"].get<std::string>());

    auto decoded = decode_link(v["link"].get<std::string>(), std::nullopt);
    ASSERT_TRUE(decoded) << link_error_code(decoded.error());
    EXPECT_EQ(decoded->payload, payload);
    // Compares the raw key bytes, so a mistake made alike in writing and reading key text would
    // still be noticed.
    EXPECT_EQ(utils::hex_encode(decoded->key.view()), v["key_hex"].get<std::string>());
  }
}

// The sealed bytes this program writes are exactly what libsodium's own Argon2id and
// XChaCha20-Poly1305 calls give, and libsodium's output opens here.
TEST(LinkSeal, MatchesLibsodiumAndOpensItsOutput) {
  LinkSalt salt;
  XNonce nonce;
  // Salt and nonce get different, position-dependent bytes (a0, a1, a2 and 0, 3, 6), so swapping
  // or reordering them changes the result.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 3);
  const std::string json = link_payload_json(webdav_payload());
  // The non-ASCII part makes the length in bytes differ from the number of characters; the key
  // must be derived from the UTF-8 bytes.
  const std::string passphrase = "correct horse 口令";

  std::array<std::uint8_t, 32> key{};
  // The cost belongs to the e1 form: 3 passes over 65536 KiB, which is 64 MiB. Other values derive
  // another key, so links already handed out would no longer open.
  ASSERT_EQ(crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(), 3,
                          std::size_t{65536} * 1024, crypto_pwhash_ALG_ARGON2ID13),
            0);
  // Built in reserved room: g++ 12 misreads growing a vector of exactly 40 bytes as an overrun.
  utils::Bytes expected;
  // The sealed layout is salt, nonce, then ciphertext with its tag at the end. Salt and nonce have
  // fixed sizes, so no lengths are stored.
  expected.reserve(salt.size() + nonce.size() + json.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  expected.insert(expected.end(), salt.begin(), salt.end());
  expected.insert(expected.end(), nonce.begin(), nonce.end());
  std::vector<std::uint8_t> cipher(json.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long cipher_len = 0;
  // Goes in as associated data: it is not part of the output, but the tag covers it, so bytes
  // sealed under another label do not open.
  const std::string label = "drelinput-sync/link-v1";
  ASSERT_EQ(label.size(), 22u);
  // The null argument is libsodium's secret nonce, which this cipher does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      cipher.data(), &cipher_len, reinterpret_cast<const unsigned char*>(json.data()), json.size(),
      reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, nonce.data(), key.data());
  expected.insert(expected.end(), cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(cipher_len));

  // Surrounding white space of the passphrase is not part of the key.
  EXPECT_EQ(seal_link_e1("  " + passphrase + "\u3000", json, salt, nonce), expected);
  auto opened = open_link_e1(passphrase, expected);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text(), json);
  // A wrong passphrase derives another key, and the tag then fails to verify.
  EXPECT_EQ(open_link_e1("correct horse", expected), std::unexpected(LinkError::BadPassphrase));
}

TEST(LinkSeal, SealedLinkNeedsTheRightPassphrase) {
  const LinkPayload payload = webdav_payload();
  // The surrounding spaces are dropped when sealing, which is why the same words with a line break
  // before them open the link further down.
  const std::string link = encode_link(payload, "  long enough  ");
  ASSERT_TRUE(link.starts_with("drelinput-sync#e1."));
  EXPECT_EQ(error_of(link), LinkError::NeedPassphrase);
  // A tab, blanks and an ideographic space trim to nothing, so this asks for a passphrase instead
  // of calling the given one wrong.
  EXPECT_EQ(error_of(link, " \t\u3000 "), LinkError::NeedPassphrase);
  EXPECT_EQ(error_of(link, "long enough!"), LinkError::BadPassphrase);
  auto decoded = decode_link(link, "\nlong enough ");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->payload, payload);
  EXPECT_EQ(decoded->key, test_key());
  // Two links of one payload differ: salt and nonce are fresh each time.
  EXPECT_NE(encode_link(payload, "long enough"), link);
}

TEST(LinkSeal, DamageUnderAValidCheckIsABadPassphrase) {
  LinkSalt salt{};
  XNonce nonce{};
  utils::Bytes sealed = seal_link_e1("passphrase", link_payload_json(webdav_payload()), salt, nonce);
  // Flips one bit in the tag. The bytes are packed afterwards, so the packing check matches and
  // only decryption can notice. A failed tag cannot tell damage from a wrong key, hence the
  // expected error. The last case below uses 55 bytes, one less than 16 of salt, 24 of nonce and
  // 16 of tag.
  sealed.back() ^= 1;
  std::string link = std::string(kLinkPrefix) + "e1." + pack_checked(sealed);
  EXPECT_EQ(error_of(link, "passphrase"), LinkError::BadPassphrase);
  // Too short to hold salt, nonce and tag: broken before any passphrase is asked for.
  EXPECT_EQ(error_of(std::string(kLinkPrefix) + "e1." + pack_checked(utils::Bytes(55, 0))), LinkError::Broken);
}

TEST(LinkText, ReflowedAndDecoratedLinksDecodeLikeTheBareOne) {
  const LinkPayload payload = webdav_payload();
  const std::string link = encode_link(payload, std::nullopt);
  const std::string body = payload_of(link);
  // The prefix is found in any letter case, while the payload behind it must keep its own.
  std::string spaced = "DRELINPUT-SYNC#";
  // Puts a blank after every fifth character, as at indexes 4 and 9.
  for (std::size_t i = 0; i < body.size(); ++i)
    spaced += (i % 5 == 4 ? std::string(1, body[i]) + " " : std::string(1, body[i]));
  // The cuts at 20 and 30 fall inside the payload, since the prefix takes 15 characters. Line
  // breaks and zero-width characters there must vanish, and so must trailing punctuation and "="
  // padding.
  const std::string cases[] = {
      "我的配置：" + link + "。请查收",
      "Here it is: " + link.substr(0, 30) + "\r\n" + link.substr(30) + ".",
      spaced + "\u3002",
      "\u200b" + link.substr(0, 20) + "\u200d\u2060\ufeff" + link.substr(20) + "\u200c",
      "\"" + link + "==\")",
      "<" + std::string("Drelinput-Sync#") + body + ">",
      link + "\u00a0\u2003\t",
      "\xf8\x80\x80 \xff" + link + "\xc0",  // bytes that are not UTF-8 around it
  };
  for (const auto& text : cases) {
    auto decoded = decode_link(text, std::nullopt);
    ASSERT_TRUE(decoded) << text << ": " << link_error_code(decoded.error());
    EXPECT_EQ(decoded->payload, payload);
  }
  // The extracted text is the bare payload, without the prefix or the "=" and comma after it.
  auto extracted = extract_link("x " + link + "= ,");
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->text(), body);
}

// Any single change has to be refused, even in the last character, where base64 can hold bits that
// belong to no byte. The replacements cover upper case, lower case, a digit and the two symbols of
// the URL-safe alphabet.
TEST(LinkText, EveryChangedCharacterAndEveryCutBreaksTheLink) {
  const std::string link = encode_link(webdav_payload(), std::nullopt);
  const std::size_t start = kLinkPrefix.size();
  for (std::size_t i = start; i < link.size(); ++i) {
    for (char replacement : {'A', 'z', '0', '-', '_'}) {
      // Replacing a character by itself leaves the link whole, and it would then decode.
      if (link[i] == replacement) continue;
      std::string damaged = link;
      damaged[i] = replacement;
      EXPECT_EQ(error_of(damaged), LinkError::Broken) << i << replacement;
    }
  }
  // Stops while one payload character is left; the bare prefix has its own case in the table of
  // damaged links.
  for (std::size_t cut = 1; cut < link.size() - start; ++cut) {
    EXPECT_EQ(error_of(link.substr(0, link.size() - cut)), LinkError::Broken) << cut;
  }
}

// One row of the table below; the name is printed when the case fails, since many of the texts
// look alike.
struct DamagedCase {
  const char* name;
  std::string text;
  LinkError expected;
};

TEST(LinkDecode, DamagedLinksGetTheirKind) {
  const std::string key = "\"key\":\"" + sync_key_to_text(test_key()) + "\"";
  // These fragments have no outer braces, so each case can leave out, repeat or replace a single
  // member.
  const std::string dav = "\"backend\":{\"type\":\"webdav\",\"url\":\"https://d.example\",\"user\":\"u\"}";
  const std::string prefix(kLinkPrefix);
  const std::string plain = encode_link(webdav_payload(), std::nullopt);
  // TooNew is for a link that asks for more than this program knows: a later sealed mark, a v
  // above 1 or an unknown storage kind. It holds even for 18446744073709551616, which is 2^64 and
  // fits no 64-bit integer. A v of 1.0, 0, -1 or "1" is no version at all and gives Broken, as do
  // a missing or repeated member.
  const DamagedCase cases[] = {
      {"no link at all", "hello there", LinkError::Broken},
      {"prefix only", prefix + ".", LinkError::Broken},
      {"same link twice", plain + " " + plain, LinkError::Broken},
      {"payload in the wrong case",
       prefix +
           [&] {
             // Swapping the case keeps each character within the base64 alphabet but changes the
             // bytes, so the check has to catch it.
             std::string body = payload_of(plain);
             for (char& c : body)
               c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
             return body;
           }(),
       LinkError::Broken},
      {"foreign character inside", prefix + payload_of(plain).insert(10, "!"), LinkError::Broken},
      {"invalid UTF-8 inside", prefix + payload_of(plain).insert(10, "\xe2\x80"), LinkError::Broken},
      {"newer sealed form", prefix + "e2.anything-at-all", LinkError::TooNew},
      {"much newer sealed form", prefix + "e10.x", LinkError::TooNew},
      {"capital E1", prefix + "E1." + payload_of(plain), LinkError::Broken},
      {"bare e", prefix + "e." + payload_of(plain), LinkError::Broken},
      {"other mark", prefix + "x1." + payload_of(plain), LinkError::Broken},
      {"v 2", link_of_json("{\"v\":2," + dav + "," + key + "}"), LinkError::TooNew},
      {"v 2 and nothing else", link_of_json("{\"v\":2}"), LinkError::TooNew},
      {"v above 64 bits", link_of_json("{\"v\":18446744073709551616," + dav + "," + key + "}"), LinkError::TooNew},
      {"v far above 64 bits", link_of_json("{\"v\":" + std::string(300, '9') + "}"), LinkError::TooNew},
      {"v the largest u64", link_of_json("{\"v\":18446744073709551615}"), LinkError::TooNew},
      {"v below -2^63", link_of_json("{\"v\":-9223372036854775809}"), LinkError::Broken},
      {"v 1.0", link_of_json("{\"v\":1.0," + dav + "," + key + "}"), LinkError::Broken},
      {"v 1e0", link_of_json("{\"v\":1e0," + dav + "," + key + "}"), LinkError::Broken},
      {"v 0", link_of_json("{\"v\":0," + dav + "," + key + "}"), LinkError::Broken},
      {"v -1", link_of_json("{\"v\":-1," + dav + "," + key + "}"), LinkError::Broken},
      {"v as text", link_of_json("{\"v\":\"1\"," + dav + "," + key + "}"), LinkError::Broken},
      {"v missing", link_of_json("{" + dav + "," + key + "}"), LinkError::Broken},
      {"key missing", link_of_json("{\"v\":1," + dav + "}"), LinkError::Broken},
      {"backend missing", link_of_json("{\"v\":1," + key + "}"), LinkError::Broken},
      {"member twice", link_of_json("{\"v\":1," + dav + "," + key + "," + key + "}"), LinkError::Broken},
      {"unknown storage kind", link_of_json("{\"v\":1,\"backend\":{\"type\":\"ftp\"}," + key + "}"), LinkError::TooNew},
      {"unreadable key", link_of_json("{\"v\":1," + dav + ",\"key\":\"not a key\"}"), LinkError::Broken},
      {"secret not a text", link_of_json("{\"v\":1," + dav + ",\"secret\":5," + key + "}"), LinkError::Broken},
      {"not JSON", link_of_json("v=1"), LinkError::Broken},
      {"not an object", link_of_json("[1]"), LinkError::Broken},
      {"empty", link_of_json(""), LinkError::Broken},
  };
  // Expects instead of asserting, so one failing case does not hide those after it.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.name;
}

TEST(LinkDecode, OptionalMembersTakeTheirDefaultsAndUnknownOnesAreIgnored) {
  // Leaves out the secret and the certificate setting and adds a member "later" that the reader
  // does not know.
  const std::string json =
      "{\"v\":1,\"backend\":{\"type\":\"s3\",\"endpoint\":\"https://s3.example\",\"bucket\":\"b\","
      "\"access_key_id\":\"k\"},\"later\":{\"x\":[1]},\"key\":\"" +
      sync_key_to_text(test_key()) + "\"}";
  // Without a dot in the payload the passphrase is not looked at, so giving one for a plain link
  // is no error.
  auto decoded = decode_link(link_of_json(json), "ignored for a plain link");
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->payload.secret.has_value());
  EXPECT_FALSE(decoded->payload.skip_cert_verify);
  // Must stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(decoded->payload.backend.s3(), nullptr);
  EXPECT_EQ(decoded->payload.backend.s3()->bucket, "b");
}

// Only the shape of the mark is tested, not whether it can be opened: e22 passes, which lets
// decoding call such a link too new instead of broken.
TEST(LinkText, SealedMarkIsEAndDigitsBeforeTheFirstDot) {
  EXPECT_TRUE(has_sealed_mark("e1.abc"));
  EXPECT_TRUE(has_sealed_mark("e22.abc"));
  EXPECT_FALSE(has_sealed_mark("e.abc"));
  EXPECT_FALSE(has_sealed_mark("E1.abc"));
  EXPECT_FALSE(has_sealed_mark("e1abc"));
  EXPECT_FALSE(has_sealed_mark("e1x.abc"));
}

}  // namespace
}  // namespace drel::sync
