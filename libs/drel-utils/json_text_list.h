#pragma once
// Reading a sequence of strings, the one list of texts the project's files and records keep.
#include <expected>
#include <string>
#include <vector>

#include "drel-utils/json.h"

namespace drel::utils::json {

// The strings in order; "invalid type: {kind}, expected a sequence" for anything but an array,
// and the first item's own error for an item that is not a string.
std::expected<std::vector<std::string>, std::string> as_text_list(const Value& value);

}  // namespace drel::utils::json
