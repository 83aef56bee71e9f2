#pragma once
// Reading pasted key texts code point by code point. Invalid UTF-8 bytes come out one at
// a time as themselves, so they are kept and later refused as foreign characters.
#include <cstddef>
#include <string_view>

namespace drel::sync {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes it took in the text
};

CodePoint next_code_point(std::string_view text, std::size_t at);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text);

}  // namespace drel::sync
