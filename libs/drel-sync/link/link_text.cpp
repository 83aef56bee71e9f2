/*
 * Wraps bytes in a checksum and base64url, and finds such text again in what a user pastes. White
 * space and invisible characters go first, so that a prefix broken across lines is still found;
 * what follows it is then trimmed at its end and checked character by character. Extraction does
 * not look at the checksum, which is left to unpacking. A sealed mark is recognised by its form
 * alone, whatever its number.
 */
#include "drel-sync/link/link_text.h"

#include <algorithm>

#include "drel-utils/codec.h"
#include "drel-utils/sha256.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

constexpr std::size_t kCheckSize = 4;

// Characters that some programs slip into text without showing them.
bool is_invisible(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF; }

// One UTF-8 sequence at `at`: its code point and length, or length 0 when it is not a
// valid sequence (such bytes are kept as they are and later refuse the link if they sit
// inside it).
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

// `at` must lie inside the text. For é, bytes C3 A9, the lead gives 0x03 and the next byte 0x29,
// so the code is (0x03 << 6) | 0x29 = 0xE9 and the length 2.
Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF; like a stray
  // continuation byte they leave the length at 0.
  if (lead >= 0xC2 && lead < 0xE0)
    length = 2;
  else if (lead >= 0xE0 && lead < 0xF0)
    length = 3;
  else if (lead >= 0xF0 && lead < 0xF5)
    length = 4;
  if (length == 0 || at + length > text.size()) return {};
  char32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

// The text is never longer than `pasted`, so the buffer never moves while it fills.
platform::SecretBuffer without_spacing(std::string_view pasted) {
  utils::Bytes out;
  out.reserve(pasted.size());
  auto keep = [&out](std::string_view piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  for (std::size_t at = 0; at < pasted.size();) {
    Decoded d = decode_utf8(pasted, at);
    if (d.length == 0) {
      // Moves on by a single byte, so a valid character right after a cut-off sequence is still
      // decoded.
      keep(pasted.substr(at++, 1));
      continue;
    }
    if (!utils::is_unicode_whitespace(d.code) && !is_invisible(d.code)) keep(pasted.substr(at, d.length));
    at += d.length;
  }
  return platform::SecretBuffer(std::move(out));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t find_prefix(std::string_view text) {
  if (text.size() < kLinkPrefix.size()) return std::string_view::npos;
  for (std::size_t at = 0; at + kLinkPrefix.size() <= text.size(); ++at) {
    bool same = true;
    // Only the text is lowered, so kLinkPrefix itself must stay in lower case.
    for (std::size_t i = 0; i < kLinkPrefix.size() && same; ++i) same = ascii_lower(text[at + i]) == kLinkPrefix[i];
    if (same) return at;
  }
  return std::string_view::npos;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// What a payload may end with: anything else at its end is punctuation around the link.
bool may_end_payload(char c) { return is_alnum(c) || c == '-' || c == '_' || c == '='; }
bool is_payload_char(char c) { return may_end_payload(c) || c == '.'; }

}  // namespace

std::string pack_checked(utils::ByteView bytes) {
  auto digest = utils::sha256(bytes);
  utils::Bytes checked;
  checked.reserve(kCheckSize + bytes.size());
  checked.insert(checked.end(), digest.begin(), digest.begin() + kCheckSize);
  checked.insert(checked.end(), bytes.begin(), bytes.end());
  // The temporary SecretBuffer lives until the encoding is done and then wipes the joined bytes.
  return utils::base64url_encode(platform::SecretBuffer(std::move(checked)).view());
}

LinkResult<platform::SecretBuffer> unpack_checked(std::string_view text) {
  auto decoded = utils::base64url_decode(text);
  if (!decoded) return std::unexpected(LinkError::Broken);
  const platform::SecretBuffer checked(std::move(*decoded));
  // Exactly four bytes pass here and leave an empty body, whose digest is still compared.
  if (checked.size() < kCheckSize) return std::unexpected(LinkError::Broken);
  utils::ByteView body = checked.view().subspan(kCheckSize);
  auto digest = utils::sha256(body);
  if (!std::equal(digest.begin(), digest.begin() + kCheckSize, checked.data())) {
    return std::unexpected(LinkError::Broken);
  }
  return platform::SecretBuffer(utils::Bytes(body.begin(), body.end()));
}

LinkResult<platform::SecretBuffer> extract_link(std::string_view pasted) {
  const platform::SecretBuffer cleaned = without_spacing(pasted);
  std::string_view text = cleaned.text();
  std::size_t found = find_prefix(text);
  if (found == std::string_view::npos) return std::unexpected(LinkError::Broken);
  // All that follows the prefix counts as payload, since the spaces that could mark its end are
  // gone. Trimming works byte by byte: the three UTF-8 bytes of "。" are removed one after another.
  std::string_view payload = text.substr(found + kLinkPrefix.size());
  while (!payload.empty() && !may_end_payload(payload.back())) payload.remove_suffix(1);
  if (payload.empty() || !std::all_of(payload.begin(), payload.end(), is_payload_char)) {
    return std::unexpected(LinkError::Broken);
  }
  utils::Bytes out;
  out.reserve(payload.size());
  for (char c : payload) {
    // Padding is dropped wherever it stands, not just at the end.
    if (c != '=') out.push_back(static_cast<std::uint8_t>(c));
  }
  return platform::SecretBuffer(std::move(out));
}

// "e1.abc" gives the mark "e1", while "e.abc" has its dot at 1 and no digit. Plain base64url holds
// no ".", so it ends at the first test. `mark` points into `payload` and is left untouched when
// the answer is false.
bool has_sealed_mark(std::string_view payload, std::string_view* mark) {
  std::size_t dot = payload.find('.');
  if (dot == std::string_view::npos || dot < 2 || payload[0] != 'e') return false;
  std::string_view before = payload.substr(0, dot);
  if (!std::all_of(before.begin() + 1, before.end(), is_digit)) return false;
  if (mark != nullptr) *mark = before;
  return true;
}

}  // namespace drel::sync
