#pragma once
// A JSON string written straight onto the end of a text, byte for byte as the generic writer
// writes it (non-ASCII as UTF-8, quotation mark, backslash and control characters escaped,
// invalid UTF-8 replaced), for records too large to copy into a document first.
#include <string>
#include <string_view>

namespace drel::utils::json {

void append_json_string(std::string& out, std::string_view text);

// The characters of a text already known to be valid UTF-8, escaped as above, without the
// quotation marks: a long text can be written in slices, which may split a character.
void append_escaped_utf8(std::string& out, std::string_view valid_utf8);

}  // namespace drel::utils::json
