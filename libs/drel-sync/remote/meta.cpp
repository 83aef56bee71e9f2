/*
 * Writes and reads the library header as JSON. Both directions treat an absent level as 1, so what
 * meta_to_json leaves out comes back unchanged.
 */
#include "drel-sync/remote/meta.h"

#include "drel-utils/json.h"

namespace drel::sync {

namespace json = utils::json;

std::string meta_to_json(const Meta& meta) {
  std::string out = "{\n  \"format\": " + std::to_string(meta.format);
  // The check is free text and needs JSON quoting and escaping; the numbers do not.
  out += ",\n  \"check\": " + json::dump_compact(json::Value(meta.check));
  if (meta.read_level != 1) out += ",\n  \"read_level\": " + std::to_string(meta.read_level);
  if (meta.write_level != 1) out += ",\n  \"write_level\": " + std::to_string(meta.write_level);
  out += "\n}";
  return out;
}

CryptoResult<Meta> meta_from_json(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::unexpected(CryptoError::unsupported_format());
  auto format = json::required_field(*value, "format", json::as_u32);
  auto check = json::required_field(*value, "check", json::as_string);
  auto read_level = json::defaulted_field(*value, "read_level", json::as_u32, 1u);
  auto write_level = json::defaulted_field(*value, "write_level", json::as_u32, 1u);
  // Presence is tested before `*format` is read. Levels are not judged here: a header with
  // read_level 5 parses, and the caller sees the 5.
  if (!format || !check || !read_level || !write_level || *format != kStoreFormat) {
    return std::unexpected(CryptoError::unsupported_format());
  }
  return Meta{*format, std::move(*check), *read_level, *write_level};
}

}  // namespace drel::sync
