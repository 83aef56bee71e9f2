#pragma once
// A JSON string written straight onto the end of a text, byte for byte as the generic writer
// writes it (non-ASCII as UTF-8, quotation mark, backslash and control characters escaped,
// invalid UTF-8 replaced), for records too large to copy into a document first.
#include <string>
#include <string_view>

namespace drel::utils::json {

void append_json_string(std::string& out, std::string_view text);

// The escape of a byte that JSON does not take as it is (quotation mark, backslash, control
// character), or an empty view for any other byte.
std::string_view escape_of(unsigned char c);

// The characters of a text already known to be valid UTF-8, escaped as above, without the
// quotation marks: a long text can be written in slices, which may split a character. `Out` is
// any text with append(std::string_view): a secret's wiping buffer as well as a std::string.
template <class Out>
void append_escaped_utf8(Out& out, std::string_view valid_utf8) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < valid_utf8.size(); ++i) {
    // Tested here, so that the bytes written as they are cost no call.
    const auto c = static_cast<unsigned char>(valid_utf8[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const std::string_view escape = escape_of(c);
    out.append(valid_utf8.substr(run, i - run));
    out.append(escape);
    run = i + 1;
  }
  out.append(valid_utf8.substr(run));
}

}  // namespace drel::utils::json
