/*
 * Works on UTF-8 and line ends at byte level, mostly by returning views into the caller's text,
 * which must outlive them. One strict decoder decides what counts as a well-formed sequence;
 * trimming, validation and replacement all go through it. normalize_text and split_lines share the
 * work on line ends: the first rewrites a text only if it has a lone CR, the second accepts the CR
 * LF pairs left in place.
 */
#include "drel-utils/text.h"

#include <cstdint>
#include <cstring>

namespace drel::utils {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Decodes one UTF-8 sequence at `pos`; nullopt for an invalid or truncated one.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t pos) {
  // `pos` must be below s.size(): the lead byte is read before any length check. The cast keeps
  // bytes from 0x80 up from turning negative where char is signed.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length. C0 AF would decode to 0x2F, below 0x80, and is
  // refused as overlong.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

// Start of the UTF-8 sequence that ends right before `end`, or nullopt when it is broken.
std::optional<std::pair<char32_t, std::size_t>> decode_last(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Steps back over continuation bytes to a possible lead, four bytes at most, the longest
  // sequence. `end` must be above 0.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto decoded = decode_utf8(s, start);
  // A sequence that decodes but stops short of `end` leaves stray continuation bytes behind it, so
  // it counts as broken.
  if (!decoded || start + decoded->second != end) return std::nullopt;
  return std::pair{decoded->first, start};
}

// True when the 8 bytes at `pos` are there and all ASCII.
bool ascii_word_at(std::string_view s, std::size_t pos) {
  std::uint64_t word = 0;
  if (pos + sizeof word > s.size()) return false;
  // memcpy reads the word at any alignment; the mask then tests the top bit of all eight bytes at
  // once, whatever the byte order.
  std::memcpy(&word, s.data() + pos, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

NormalizedText normalize_text(std::string_view text) {
  if (text.size() > 2 && text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // memchr finds the first CR a word at a time; only then are pairs examined.
  // An empty view may hold a null pointer, which memchr must not be given even for no bytes.
  const char* first_cr = text.empty() ? nullptr : static_cast<const char*>(std::memchr(text.data(), '\r', text.size()));
  bool lone_cr = false;
  // `i` stands on a CR at the start of every pass. The loop ends at the first CR not followed by
  // LF, or at the end when every CR has its LF.
  for (std::size_t i = first_cr ? static_cast<std::size_t>(first_cr - text.data()) : text.size(); i < text.size();) {
    if (i + 1 >= text.size() || text[i + 1] != '\n') {
      lone_cr = true;
      break;
    }
    // The check above proved i + 1 < size, so i + 2 is at most the size and the remaining length
    // cannot wrap.
    const void* next = std::memchr(text.data() + i + 2, '\r', text.size() - i - 2);
    i = next ? static_cast<std::size_t>(static_cast<const char*>(next) - text.data()) : text.size();
  }
  if (!lone_cr) return NormalizedText(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the LF of a pair, whose line end is already written: "a\r\nb\rc" becomes "a\nb\nc".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return NormalizedText(std::move(out));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a CR before a found LF goes, and only one: "a\r\r\n" gives "a\r", and a last line "a\r"
    // without LF keeps its CR.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_utf8(text, begin);
    if (!decoded || !is_unicode_whitespace(decoded->first)) break;
    begin += decoded->second;
  }
  std::size_t end = text.size();
  // Text that is all white space has begin == size by now, so this loop is skipped and the result
  // is empty.
  while (end > begin) {
    auto decoded = decode_last(text, end);
    if (!decoded || decoded->second < begin || !is_unicode_whitespace(decoded->first)) break;
    end = decoded->second;
  }
  return text.substr(begin, end - begin);
}

std::string trim_trailing_slashes(std::string_view text) {
  // White space goes first, as the space in "a// " would hide the slashes. It is not trimmed
  // again: "a/ /" ends as "a/ ".
  std::string_view trimmed = trim_unicode_whitespace(text);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, most of a dictionary or a settings file, are passed a word at a time.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      // With fewer than eight bytes left, or a non-ASCII byte among the next eight, it advances by
      // one byte and tries again.
      i += ascii_word_at(text, i) ? sizeof(std::uint64_t) : 1;
      continue;
    }
    auto decoded = decode_utf8(text, i);
    if (!decoded) return false;
    i += decoded->second;
  }
  return true;
}

std::size_t utf8_sequence_size(std::string_view text, std::size_t at) {
  auto decoded = decode_utf8(text, at);
  return decoded ? decoded->second : 0;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_utf8(text, i);
    if (decoded) {
      out.append(text.substr(i, decoded->second));
      i += decoded->second;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte only, so a valid sequence after a bad byte is still found. A cut-off
      // E4 B8 therefore gives two replacement characters.
      ++i;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, and it exists because the text is longer than max_bytes.
  // For E4 B8 AD and a limit of 2, the cut moves from 2 to 0 and the result is empty.
  std::size_t cut = max_bytes;
  // Back off continuation bytes so the cut falls on a sequence start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string display_path(const std::filesystem::path& path) { return to_valid_utf8(path.string()); }

}  // namespace drel::utils
