#pragma once
// Readers of the protocol's member values. A value that does not fit is refused in the words
// of value_errors.h, naming the value: "invalid value: integer `-1`, expected u64".
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "extension_host/protocol/msg.h"
#include "extension_host/protocol/value_errors.h"

namespace drel::ext_host {

std::expected<std::uint64_t, std::string> read_u64(const JsonValue& value);
std::expected<std::uint32_t, std::string> read_u32(const JsonValue& value);
std::expected<std::int32_t, std::string> read_i32(const JsonValue& value);
std::expected<bool, std::string> read_bool(const JsonValue& value);
std::expected<std::string, std::string> read_string(const JsonValue& value);
// Exactly four i32; a bad element is told before a wrong length.
std::expected<std::array<std::int32_t, 4>, std::string> read_rect(const JsonValue& value);
// Any object, its members kept as they are.
std::expected<JsonMap, std::string> read_json_map(const JsonValue& value);

// An array, each element through `read`; the first bad element's error.
template <class Read>
auto sequence_of(Read read) {
  using T = typename decltype(read(std::declval<const JsonValue&>()))::value_type;
  return [read](const JsonValue& value) -> std::expected<std::vector<T>, std::string> {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const JsonValue& element : value) {
      auto item = read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  };
}

}  // namespace drel::ext_host
