#pragma once
// Small helpers shared by the fuzz targets: the input as text, and an input cut into the
// several documents some decoders take (split at NUL bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// "a\0b\0c" -> {"a", "b", "c"}; at most `most` parts, the last one keeps any further NULs.
inline std::vector<std::string_view> split_parts(std::string_view text, std::size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  parts.push_back(text);
  return parts;
}

// `document` between `open` and `close`, each written `times` times: an XML document placed
// that many levels down, so that its own elements meet the reader's depth bound.
inline std::string nested_in(std::string_view document, std::string_view open, std::string_view close, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += open;
  out += document;
  for (int i = 0; i < times; ++i) out += close;
  return out;
}

// Stops the run with a report when a property every input must keep does not hold.
#define DREL_FUZZ_CHECK(condition)      \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

}  // namespace drel::fuzz
