#include "drel-sync/merge/white_space.h"

#include <cstdint>

#include "drel-utils/text.h"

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
  return start + length == end && utils::is_unicode_whitespace(c) ? length : 0;
}

}  // namespace

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = space_before(text, text.size());
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    std::size_t length = decode(text, pos, c);
    if (!utils::is_unicode_whitespace(c)) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

}  // namespace drel::sync::merge_text
