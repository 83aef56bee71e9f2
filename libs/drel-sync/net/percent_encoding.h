#pragma once
// Percent-encoding of store keys for URLs and decoding of what servers send back.
#include <string>
#include <string_view>

namespace drel::sync {

// Every byte except ASCII letters, digits, "-", ".", "_", "~" (and "/" when `keep_slash`)
// becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text, bool keep_slash);
// Encodes each "/"-separated piece on its own (empty pieces kept) and joins them with "/".
std::string encode_key_path(std::string_view path);
// `path` made fit to stand in a URL path: every byte that may not (a space, a control
// character, non-ASCII, a quote, "<", ">", a backslash, "^", "`", "{", "|", "}", and a "%" that
// starts no "%XX") becomes "%XX"; everything else, existing escapes included, stays as it is.
std::string escape_url_path(std::string_view path);
// Decodes "%XX" escapes (an escape that is not two hex digits stays as it is); the result is
// read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);
// Like percent_decode_lossy after turning every "+" into a space (form encoding).
std::string form_decode_lossy(std::string_view text);

}  // namespace drel::sync
