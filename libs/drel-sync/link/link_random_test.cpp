// Randomized checks of configuration links: any payload survives encoding and the
// reflowing that chat programs and mail do; random text never decodes by accident and
// never upsets the decoder. DREL_LINK_SEEDS=N runs N seeds instead of the default few.
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "drel-sync/crypto/key_text.h"
#include "drel-sync/link/link_codec.h"
#include "drel-sync/link/link_text.h"

namespace drel::sync {
namespace {

// Seeds run from 1 up to and including this count, 300 when the variable is unset. Each seed
// starts its own generator, so a failure at seed 412 comes back with a count of 412 or more.
std::uint32_t seed_count() {
  const char* count = std::getenv("DREL_LINK_SEEDS");
  return count == nullptr ? 300 : static_cast<std::uint32_t>(std::atoi(count));
}

// Joins 0 to 12 whole pieces, so the empty text is a case too, and no multi-byte character is ever
// cut. The quote, the backslash and the control characters make the JSON writer escape.
std::string random_text(std::mt19937& random) {
  static const char* const kPieces[] = {"a",    "Z",    "0", "-",  "/",  ":", "@",      "\"",  "\\", " ", "\t", "\n",
                                        "\x01", "\x7f", "é", "中", "文", "😀", "\u200b", "%20", "{",  "}", "="};
  std::string out;
  for (int n = std::uniform_int_distribution<int>(0, 12)(random); n > 0; --n) {
    out += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(random)];
  }
  return out;
}

// Values in a braced list are evaluated from left to right, so one seed gives the backends' fields
// the same texts on every run.
LinkPayload random_payload(std::mt19937& random) {
  LinkPayload p;
  switch (std::uniform_int_distribution<int>(0, 2)(random)) {
    case 0: p.backend.kind = ipc::WebdavBackend{random_text(random), random_text(random)}; break;
    case 1:
      p.backend.kind = ipc::S3Backend{random_text(random), random_text(random), random_text(random),
                                      random_text(random), random_text(random), random() % 2 == 0};
      break;
    default: p.backend.kind = ipc::OfficialBackend{random_text(random), random_text(random)};
  }
  p.skip_cert_verify = random() % 2 == 0;
  // Two times in three a secret is set, and it may be an empty text: that has to come back as
  // present and empty, not as absent.
  if (random() % 3 != 0) p.secret = random_text(random);
  std::array<std::uint8_t, SecretKey::kSize> key{};
  for (auto& b : key) b = static_cast<std::uint8_t>(random());
  p.key = sync_key_to_text(SecretKey(key));
  return p;
}

// What a chat program or a mail client may do to a link on its way.
std::string reflow(const std::string& link, std::mt19937& random) {
  // Each of these is white space or one of the five characters is_invisible knows, so extract_link
  // drops it wherever it falls.
  static const char* const kBreaks[] = {" ",      "\n",     "\r\n",   "\t",     "\u00a0", "\u3000",
                                        "\u2028", "\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"};
  // "drelinput-sync" has no "#", so it puts a near miss directly before the real prefix; the
  // search must go on and find the match at offset 14.
  static const char* const kBefore[] = {"", "link: ", "配置文本：", "see <", "drelinput-sync", "#"};
  // No entry holds an ASCII letter, digit, "-", "_" or "=": those may end a payload and would be
  // taken as part of it.
  static const char* const kAfter[] = {"", ".", "。", ")", "\"", "”", "！谢谢", ">,", " 。"};
  std::string out = kBefore[random() % std::size(kBefore)];
  std::string body = link;
  // Only the prefix changes case, since find_prefix ignores it there; in the base64url body case
  // carries data.
  for (std::size_t i = 0; i < kLinkPrefix.size(); ++i) {
    if (random() % 3 == 0) body[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
  }
  while (random() % 2 == 0 && body.size() % 4 != 0) body += "=";
  for (char c : body) {
    out += c;
    if (random() % 9 == 0) out += kBreaks[random() % std::size(kBreaks)];
  }
  return out + kAfter[random() % std::size(kAfter)];
}

TEST(LinkRandom, AnyPayloadSurvivesEncodingAndReflowing) {
  for (std::uint32_t seed = 1; seed <= seed_count(); ++seed) {
    std::mt19937 random(seed);
    const LinkPayload payload = random_payload(random);
    const std::string link = encode_link(payload, std::nullopt);
    // The same generator goes on from the payload to the reflowing, so the seed alone fixes both.
    const std::string pasted = reflow(link, random);
    auto decoded = decode_link(pasted, std::nullopt);
    ASSERT_TRUE(decoded) << "seed " << seed << ": " << link_error_code(decoded.error());
    ASSERT_EQ(decoded->payload, payload) << "seed " << seed;
  }
}

// An unsealed body has to match four bytes of SHA-256, which random bytes do about once in 2^32
// tries.
TEST(LinkRandom, RandomTextAfterThePrefixIsNeverALink) {
  for (std::uint32_t seed = 1; seed <= seed_count(); ++seed) {
    std::mt19937 random(seed);
    std::string text(kLinkPrefix);
    if (random() % 2 == 0) text += random() % 2 == 0 ? "e1." : "e2.";
    static const char kAlphabet[] = "ABCxyz019-_.=";
    for (int n = std::uniform_int_distribution<int>(0, 200)(random); n > 0; --n) {
      // One character in four is an arbitrary byte, zero and broken UTF-8 included. The "- 1"
      // leaves out the alphabet's terminating zero.
      text += random() % 4 == 0 ? static_cast<char>(random()) : kAlphabet[random() % (sizeof kAlphabet - 1)];
    }
    auto decoded = decode_link(text, "a passphrase");
    if (decoded) {
      ADD_FAILURE() << "seed " << seed << " decoded";
    } else if (decoded.error() == LinkError::BadPassphrase || decoded.error() == LinkError::NeedPassphrase) {
      ADD_FAILURE() << "seed " << seed << " reached the passphrase check";
    }
  }
}

}  // namespace
}  // namespace drel::sync
