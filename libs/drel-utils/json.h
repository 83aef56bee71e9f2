#pragma once
// The one JSON layer of the project. Records and frames are read through parse_strict,
// which refuses what the generic parser would quietly accept (a byte-order mark, duplicate
// keys, runaway nesting, text after a NUL byte), and whose errors name a position and a kind
// but never quote the input: a rejected document may hold a key or a password. Where a
// repeated key is an error only for the records that define it, read through Document
// (json_document.h) instead.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace drel::utils::json {

// Generic values keep object members in byte order of their keys.
using Value = nlohmann::json;
// Records are written from an OrderedValue built in the record's exact member order.
using OrderedValue = nlohmann::ordered_json;

// Keys that occurred more than once in one object, each with that object (by the identity of
// its member table, which stays put however the document is moved). Listed once however often
// they repeat.
using RepeatedKeys = std::set<std::pair<const void*, std::string>, std::less<>>;

struct ParseOptions {
  bool reject_duplicate_keys = true;
  std::size_t max_depth = 128;
  // When set, a repeated key is no parse error: the later value replaces the earlier one and
  // the repetition is listed here, for the record readers to judge (see Document).
  RepeatedKeys* repeated_keys = nullptr;
};

struct ParseError {
  enum class Kind {
    Syntax,   // the text stops being JSON at that byte: "syntax error"
    Refused,  // every other message: an escape the parser cannot decode, a byte-order mark, a repeated key, depth
  };

  std::string message;     // what went wrong, without any of the input
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based byte column within the line; 0 at the very start
  Kind kind = Kind::Refused;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

std::expected<Value, ParseError> parse_strict(std::string_view text, const ParseOptions& options = {});

// The line and column of the byte offset `offset` of `text` (the column counts the bytes of
// the line before it), with `message`.
ParseError error_at(std::string_view text, std::size_t offset, std::string message);
// The Syntax error at byte `offset` of `text`.
ParseError syntax_error_at(std::string_view text, std::size_t offset);

// Compact JSON, non-ASCII written as UTF-8, control characters escaped.
std::string dump_compact(const Value& value);
std::string dump_compact(const OrderedValue& value);

// Error texts shared by every record reader.
std::string kind_name(
    const Value& value);  // "string", "integer", "floating point", "boolean", "null", "map", "sequence"
std::string invalid_type(const Value& got, std::string_view expected);  // "invalid type: {kind}, expected {expected}"
std::string missing_field(std::string_view name);                       // "missing field `{name}`"
std::string duplicate_field(std::string_view name);                     // "duplicate field `{name}`"

// Exact number kinds: an unsigned reader refuses -1 and 7.0, a signed one refuses 7.0.
std::expected<std::uint64_t, std::string> as_u64(const Value& value);
std::expected<std::uint32_t, std::string> as_u32(const Value& value);
std::expected<std::int64_t, std::string> as_i64(const Value& value);
std::expected<double, std::string> as_f64(const Value& value);
std::expected<bool, std::string> as_bool(const Value& value);
std::expected<std::string, std::string> as_string(const Value& value);

// Field access on an object. `require_object` gives "invalid type: {kind}, expected {what}".
std::expected<void, std::string> require_object(const Value& value, std::string_view what);
const Value* find_field(const Value& object, std::string_view name);

// A required field read with `read` (one of the as_* functions or a record reader).
template <class Read>
auto required_field(const Value& object, std::string_view name, Read read) -> decltype(read(object)) {
  const Value* field = find_field(object, name);
  if (field == nullptr) return std::unexpected(missing_field(name));
  return read(*field);
}

// An optional field: absent or null gives nullopt.
template <class Read>
auto optional_field(const Value& object, std::string_view name, Read read)
    -> std::expected<std::optional<typename decltype(read(object))::value_type>, std::string> {
  const Value* field = find_field(object, name);
  if (field == nullptr || field->is_null()) return std::optional<typename decltype(read(object))::value_type>{};
  auto value = read(*field);
  if (!value) return std::unexpected(value.error());
  return std::optional<typename decltype(read(object))::value_type>{std::move(*value)};
}

// A field with a default when absent (null is read, and refused unless `read` takes it).
template <class Read, class T>
auto defaulted_field(const Value& object, std::string_view name, Read read, T fallback) -> decltype(read(object)) {
  const Value* field = find_field(object, name);
  if (field == nullptr) return fallback;
  return read(*field);
}

}  // namespace drel::utils::json
