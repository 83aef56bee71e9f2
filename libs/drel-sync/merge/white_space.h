#pragma once
// What the dictionary merge needs beyond the shared text helpers: removing Unicode white
// space inside a text (row keys ignore it) and trimming it at the end only.
#include <string>
#include <string_view>

namespace drel::sync::merge_text {

std::string_view trim_end(std::string_view text);
std::string remove_white_space(std::string_view text);

}  // namespace drel::sync::merge_text
