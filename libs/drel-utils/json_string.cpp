#include "drel-utils/json_string.h"

#include <array>

#include "drel-utils/json.h"
#include "drel-utils/text.h"

namespace drel::utils::json {
namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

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

void append_escaped_utf8(std::string& out, std::string_view valid_utf8) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < valid_utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid_utf8[i]);
    if (!needs_escape(c)) continue;
    out.append(valid_utf8, run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(valid_utf8, run, valid_utf8.size() - run);
}

}  // namespace drel::utils::json
