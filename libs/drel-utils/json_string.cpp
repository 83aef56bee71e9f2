#include "drel-utils/json_string.h"

#include <array>

#include "drel-utils/json.h"
#include "drel-utils/text.h"

namespace drel::utils::json {
namespace {

// Every byte's escape, made once: the short forms JSON names, \u00XX for the other control
// characters, nothing for the bytes written as they are.
std::array<std::string, 256> make_escapes() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::string, 256> escapes;
  for (unsigned c = 0; c < 0x20; ++c) escapes[c] = std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
  escapes['"'] = "\\\"";
  escapes['\\'] = "\\\\";
  escapes['\b'] = "\\b";
  escapes['\f'] = "\\f";
  escapes['\n'] = "\\n";
  escapes['\r'] = "\\r";
  escapes['\t'] = "\\t";
  return escapes;
}

}  // namespace

std::string_view escape_of(unsigned char c) {
  static const std::array<std::string, 256> kEscapes = make_escapes();
  return kEscapes[c];
}

void append_json_string(std::string& out, std::string_view text) {
  // The rare invalid text takes the generic writer's own replacement.
  if (!is_valid_utf8(text)) {
    out += OrderedValue(std::string(text)).dump(-1, ' ', false, OrderedValue::error_handler_t::replace);
    return;
  }
  out += '"';
  append_escaped_utf8(out, text);
  out += '"';
}

}  // namespace drel::utils::json
