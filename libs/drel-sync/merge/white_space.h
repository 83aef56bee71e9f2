#pragma once
// Unicode white space (the White_Space property) over UTF-8 text, as the merges need it:
// dictionary rows are keyed on their text with every such character removed.
#include <string>
#include <string_view>

namespace drel::sync::merge_text {

bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string remove_white_space(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace drel::sync::merge_text
