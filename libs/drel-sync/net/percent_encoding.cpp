/*
 * Percent-encodes and decodes URL text byte by byte, so a multi-byte UTF-8 character becomes one
 * escape per byte. The encoders differ in what they leave alone: "/" on request, everything a path
 * allows including existing escapes, or only the slashes between key segments. The decoders leave
 * malformed escapes as they stand and always return valid UTF-8.
 */
#include "drel-sync/net/percent_encoding.h"

#include "drel-utils/text.h"

namespace drel::sync {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// -1 marks a character that is no hex digit, so callers test for >= 0 before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string escape_url_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // What RFC 3986 allows in a path besides unreserved bytes and escapes.
  constexpr std::string_view kPathMarks = "/!$&'()*+,;=:@";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    // Only the "%" needs this test, as its two digits then pass as unreserved. "a%20b c%" becomes
    // "a%20b%20c%25": the escape is kept and the lone "%" is encoded.
    bool is_escape = c == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0;
    if (is_unreserved(c) || kPathMarks.find(path[i]) != std::string_view::npos || is_escape) {
      out.push_back(path[i]);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encode_key_path(std::string_view path) {
  std::string out;
  while (true) {
    auto slash = path.find('/');
    // Without a slash this takes the whole remainder. Empty segments stay, so "a//b" keeps both
    // slashes.
    out += percent_encode(path.substr(0, slash), false);
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
}

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits, so decoding happens once: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      raw.push_back(text[i]);
    }
  }
  // Repair waits until all bytes are joined, because one character may be spread over several
  // escapes.
  return utils::to_valid_utf8(raw);
}

std::string form_decode_lossy(std::string_view text) {
  std::string plus_as_space(text);
  for (char& c : plus_as_space) {
    // Has to happen before decoding, so that an escaped plus survives: "a+b%2B" gives "a b+".
    if (c == '+') c = ' ';
  }
  return percent_decode_lossy(plus_as_space);
}

}  // namespace drel::sync
