#include "drel-sync/merge/white_space.h"

#include <cstdint>

namespace drel::sync::merge_text {
namespace {

// Decodes the code point at `pos` of valid UTF-8 and returns its length; 1 for stray bytes.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(pos);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (length == 1 || pos + length > text.size()) {
    out = lead;
    return 1;
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(pos + i) & 0x3F);
  out = c;
  return length;
}

// Length of the white-space code point ending at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) != 0x80) break;
  }
  char32_t c = 0;
  std::size_t length = decode(text, start, c);
  return start + length == end && is_white_space(c) ? length : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = space_before(text, text.size());
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    std::size_t length = decode(text, 0, c);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  return trim_end(text);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    std::size_t length = decode(text, pos, c);
    if (!is_white_space(c)) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((lead >> 5) == 0x6) length = 2, c = lead & 0x1F, min = 0x80;
    else if ((lead >> 4) == 0xE) length = 3, c = lead & 0x0F, min = 0x800;
    else if ((lead >> 3) == 0x1E) length = 4, c = lead & 0x07, min = 0x10000;
    else return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace drel::sync::merge_text
