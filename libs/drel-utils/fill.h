#pragma once
// Puts values into the "{}" marks of a text, in order: the one way the system's texts get their
// values. It never reads past its values: a mark left without one stays as written, and a value
// left without a mark is dropped, so a text and its call that disagree give a readable line
// rather than a failure.
#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace drel::utils {

namespace fill_detail {

inline std::string_view text_of(std::string_view text) { return text; }
// Numbers and anything else fmt can show, as its "{}" shows them.
template <class T>
requires(!std::convertible_to<const T&, std::string_view>) std::string text_of(const T& value) {
  return fmt::format("{}", value);
}

std::string fill_views(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace fill_detail

template <class... Values>
std::string fill(std::string_view pattern, const Values&... values) {
  // The texts of numbers live until the end of this full expression, past the call.
  return fill_detail::fill_views(pattern, {std::string_view(fill_detail::text_of(values))...});
}

}  // namespace drel::utils
