#pragma once
// Byte-to-text codecs. Decoders are strict: they accept only the canonical form of their
// alphabet (no white space, padding exactly where the length needs it, unused low bits of
// the last character zero), so that one byte string has one text. Callers that accept
// looser input (pasted keys) clean it up themselves first.
#include <optional>
#include <string>
#include <string_view>

#include "drel-utils/bytes.h"

namespace drel::utils {

// Lower-case hexadecimal.
std::string hex_encode(ByteView bytes);
// Lower-case hex only (an upper-case digit or an odd length gives none).
std::optional<Bytes> hex_decode_lower(std::string_view text);

// RFC 4648 base32, alphabet A-Z 2-7, without padding, upper case.
std::string base32_encode(ByteView bytes);
// Upper-case base32 without padding; the unused low bits of the last character must be
// zero and the length must be one a no-padding encoder can produce.
std::optional<Bytes> base32_decode(std::string_view text);

// RFC 4648 base64 with "+" "/" and "=" padding.
std::string base64_encode(ByteView bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 section 5 base64url ("-" "_") without padding.
std::string base64url_encode(ByteView bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace drel::utils
