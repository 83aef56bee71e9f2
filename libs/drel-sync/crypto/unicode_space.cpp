/*
 * Decodes UTF-8 one code point at a time and strips white space on top of that. An undecodable
 * byte counts as one non-space character, so scans still advance.
 */
#include "drel-sync/crypto/unicode_space.h"

namespace drel::sync {
namespace {

// Stands for a byte that does not start a valid UTF-8 sequence: outside Unicode, so it
// is neither white space nor any character a caller looks for.
constexpr char32_t kInvalidBase = 0x110000;

}  // namespace

// `at` must be less than text.size(), since the lead byte is read unchecked.
CodePoint next_code_point(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  const CodePoint invalid{kInvalidBase + lead, 1};
  std::size_t length = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return invalid;
  // Keeps the payload bits of the lead byte. For E3 80 80 the mask is 0x0F, and the value goes 3,
  // 0xC0, 0x3000.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length; smaller values are overlong forms, such as C0 80 for 0.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    CodePoint cp = next_code_point(text, begin);
    if (!is_white_space(cp.value)) break;
    begin += cp.length;
  }
  // Moves only past non-space characters, so inner spaces stay: "a b " ends at 3.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    CodePoint cp = next_code_point(text, at);
    at += cp.length;
    if (!is_white_space(cp.value)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace drel::sync
