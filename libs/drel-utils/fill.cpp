/*
 * Fills "{}" markers from left to right. Surplus values are dropped and surplus markers stay: "{}
 * of {}" with only "3" gives "3 of {}".
 */
#include "drel-utils/fill.h"

namespace drel::utils::fill_detail {

std::string fill_views(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size());
  for (std::string_view value : values) {
    const std::size_t at = pattern.find("{}");
    if (at == std::string_view::npos) break;
    out.append(pattern.substr(0, at));
    out.append(value);
    // Searching resumes after the marker, so a "{}" inside an inserted value is never filled.
    pattern.remove_prefix(at + 2);
  }
  out.append(pattern);
  return out;
}

}  // namespace drel::utils::fill_detail
