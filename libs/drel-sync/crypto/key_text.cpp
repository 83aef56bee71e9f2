/*
 * Converts a 32-byte sync key to and from grouped base32 text and plain base64. Reading the
 * grouped text first strips white space and dashes by code point, then folds ASCII case, and only
 * then checks length and alphabet. Intermediate buffers that hold key material are cleared before
 * the functions return.
 */
#include "drel-sync/crypto/key_text.h"

#include "drel-sync/crypto/texts.h"
#include "drel-utils/codec.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// 32 bytes are 256 bits; at 5 bits a character, 51 characters carry 255 and the 52nd carries the
// last one.
constexpr std::size_t kKeyTextChars = 52;
constexpr std::size_t kGroup = 4;

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes it took in the text
};

// Stands for a byte that does not start a valid UTF-8 sequence: outside Unicode, so it is
// neither white space nor a dash, and is kept to be refused by the alphabet.
constexpr char32_t kInvalidBase = 0x110000;

CodePoint next_code_point(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  const CodePoint invalid{kInvalidBase + lead, 1};
  std::size_t length = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // The length is checked before any continuation byte is read, so a sequence cut off by the end
  // of the text is invalid instead of read past.
  if (length == 0 || at + length > text.size()) return invalid;
  // Keeps the payload bits of the lead byte. For E3 80 80 the mask is 0x0F, leaving 3, and two
  // shifts by 6 give U+3000.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by sequence length, this refuses overlong forms: C0 AD would decode to 0x2D, a dash,
  // but lies below 0x80 and so is not skipped as one.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, length};
}

bool is_dash(char32_t c) { return c == U'-' || c == 0x2013 || c == 0x2014 || c == 0xFF0D; }

}  // namespace

std::string sync_key_to_text(const SecretKey& key) {
  std::string plain = utils::base32_encode(key.view());
  std::string out;
  out.reserve(plain.size() + plain.size() / kGroup);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % kGroup == 0) out.push_back('-');
    char c = plain[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  sodium_memzero(plain.data(), plain.size());
  return out;
}

std::expected<SecretKey, std::string> sync_key_from_text(std::string_view text) {
  std::string cleaned;
  // The cleaned text is never longer than the input, so the string does not reallocate and the
  // final wipe reaches its only buffer.
  cleaned.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    CodePoint cp = next_code_point(text, at);
    if (!utils::is_unicode_whitespace(cp.value) && !is_dash(cp.value)) {
      for (std::size_t i = 0; i < cp.length; ++i) {
        char c = text[at + i];
        cleaned.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      }
    }
    at += cp.length;
  }
  std::expected<SecretKey, std::string> result = std::unexpected(std::string(crypto_text::kKeyTextLength));
  // This counts bytes, not characters, so a text with a two-byte letter can pass here and is then
  // refused by the alphabet.
  if (cleaned.size() == kKeyTextChars) {
    auto bytes = utils::base32_decode(cleaned);
    if (!bytes) {
      result = std::unexpected(std::string(crypto_text::kKeyTextCharacters));
    } else if (auto key = SecretKey::from(*bytes)) {
      result = *key;
    }
    if (bytes) wipe(*bytes);
  }
  sodium_memzero(cleaned.data(), cleaned.size());
  return result;
}

CryptoResult<SecretKey> key_from_base64(std::string_view text) {
  auto bytes = utils::base64_decode(utils::trim_unicode_whitespace(text));
  if (!bytes) return std::unexpected(CryptoError::format(std::string(crypto_text::kKeyNotBase64)));
  auto key = SecretKey::from(*bytes);
  // Wiped before the length check, so a refused key is cleared too.
  wipe(*bytes);
  if (!key) return std::unexpected(CryptoError::format(std::string(crypto_text::kKeyLength)));
  return *key;
}

std::string key_to_base64(const SecretKey& key) { return utils::base64_encode(key.view()); }

}  // namespace drel::sync
