#pragma once
// Error texts for a JSON value that does not fit the field it was read into, describing the
// offending value the way the protocol's peers expect: "invalid type: integer `5`, expected
// a string", "invalid type: string, expected u64", "invalid value: integer `-1`, expected
// u64", "invalid length 3, expected ...".
#include <string>
#include <string_view>

#include "drel-utils/json.h"

namespace drel::ext_host {

// "null", "boolean `true`", "integer `-1`", "floating point `5.0`", "string" (by its type
// alone, never its content), "sequence", "map".
std::string describe_value(const utils::json::Value& value);
// A float in its shortest decimal form that reads back the same, with ".0" when integral.
std::string shortest_float(double value);

std::string invalid_type(const utils::json::Value& got, std::string_view expected);
std::string invalid_value(const utils::json::Value& got, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace drel::ext_host
