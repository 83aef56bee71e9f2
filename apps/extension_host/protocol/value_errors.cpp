/*
 * Builds the error texts for values that do not fit their field. The three public message builders
 * share one shape, and describe_value supplies the part about the value received.
 */
#include "extension_host/protocol/value_errors.h"

#include <charconv>
#include <cmath>

namespace drel::ext_host {

std::string shortest_float(double value) {
  // NaN and infinities are settled first, since the ".0" rule below would otherwise be applied to
  // their names.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back the same, which fits
  // well within 64 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // 5 becomes "5.0", so it cannot be taken for an integer; "1e+30" stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string describe_value(const utils::json::Value& value) {
  using Kind = utils::json::Value::value_t;
  switch (value.type()) {
    case Kind::null: return "null";
    case Kind::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // Read as unsigned, so that values above the int64 maximum keep their digits.
    case Kind::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Kind::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Kind::number_float: return "floating point `" + shortest_float(value.get<double>()) + "`";
    // Never the text itself: a frame's strings may hold what must not reach a log.
    case Kind::string: return "string";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const utils::json::Value& got, std::string_view expected) {
  return "invalid type: " + describe_value(got) + ", expected " + std::string(expected);
}

std::string invalid_value(const utils::json::Value& got, std::string_view expected) {
  return "invalid value: " + describe_value(got) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace drel::ext_host
