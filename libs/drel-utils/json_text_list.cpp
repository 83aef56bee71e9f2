/*
 * Collects the strings of a JSON array, giving up the whole list at the first item that is not a
 * string.
 */
#include "drel-utils/json_text_list.h"

namespace drel::utils::json {

std::expected<std::vector<std::string>, std::string> as_text_list(const Value& value) {
  // Must come before the loop: iterating an object gives its values and iterating a lone string
  // gives that string, so both could pass for lists.
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const Value& item : value) {
    auto text = as_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace drel::utils::json
