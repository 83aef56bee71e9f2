/*
 * Converts single JSON values to the field types of the protocol's records, returning either the
 * value or the error text. Nothing is coerced: null, a float such as 5.0 or a number in a string
 * is an error, and defaults are left to the caller.
 */
#include "extension_host/protocol/value_readers.h"

#include <string_view>
#include <utility>

namespace drel::ext_host {
namespace {

// An integer outside T's range is a wrong value; a float or anything else a wrong type.
template <class T>
std::expected<T, std::string> read_integer(const JsonValue& value, std::string_view name) {
  // Unsigned values are taken first, so that those above the int64 maximum never pass through a
  // signed type.
  if (value.is_number_unsigned()) {
    // in_range compares by value: 4294967296 does not fit u32 and goes on to the range error at
    // the end.
    if (std::in_range<T>(value.get<std::uint64_t>())) return static_cast<T>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    if (std::in_range<T>(value.get<std::int64_t>())) return static_cast<T>(value.get<std::int64_t>());
  } else {
    return std::unexpected(invalid_type(value, name));
  }
  return std::unexpected(invalid_value(value, name));
}

}  // namespace

std::expected<std::uint64_t, std::string> read_u64(const JsonValue& value) {
  return read_integer<std::uint64_t>(value, "u64");
}

std::expected<std::uint32_t, std::string> read_u32(const JsonValue& value) {
  return read_integer<std::uint32_t>(value, "u32");
}

std::expected<std::int32_t, std::string> read_i32(const JsonValue& value) {
  return read_integer<std::int32_t>(value, "i32");
}

std::expected<bool, std::string> read_bool(const JsonValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

std::expected<std::string, std::string> read_string(const JsonValue& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

std::expected<std::array<std::int32_t, 4>, std::string> read_rect(const JsonValue& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "an array of length 4"));
  std::array<std::int32_t, 4> out{};
  // Elements are converted before the length is judged: [1,"a"] is told as a wrong type, [1,2,3]
  // as a wrong length. A fifth element is not converted.
  for (std::size_t i = 0; i < value.size() && i < out.size(); ++i) {
    auto item = read_i32(value[i]);
    if (!item) return std::unexpected(std::move(item.error()));
    out[i] = *item;
  }
  if (value.size() < 4) return std::unexpected(invalid_length(value.size(), "an array of length 4"));
  if (value.size() > 4) return std::unexpected(invalid_length(value.size(), "4 elements in sequence"));
  return out;
}

std::expected<JsonMap, std::string> read_json_map(const JsonValue& value) {
  // This check must come first, because key() is valid only when iterating an object.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  JsonMap out;
  for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

}  // namespace drel::ext_host
