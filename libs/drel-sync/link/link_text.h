#pragma once
// The text around a configuration link: the fixed prefix, the checksummed base64url body,
// and finding a link again in text that chat programs and mail have reflowed.
#include <string>
#include <string_view>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/errors/link_error.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

inline constexpr std::string_view kLinkPrefix = "drelinput-sync#";
// The version mark of the sealed form this program writes and opens.
inline constexpr std::string_view kSealedMarkE1 = "e1";

// A link's text and the bytes behind it carry the storage credential and the sync key, so
// every copy made while reading one is a SecretBuffer, wiped when it goes.

// base64url without padding of the first 4 bytes of SHA-256 over `bytes`, then `bytes`.
std::string pack_checked(utils::ByteView bytes);
// The bytes behind a pack_checked text; `Broken` when it does not decode or the check fails.
LinkResult<platform::SecretBuffer> unpack_checked(std::string_view text);

// The payload text (what follows the prefix) of the first link in `pasted`, cleaned of
// white space, invisible characters, trailing punctuation and "=" padding.
LinkResult<platform::SecretBuffer> extract_link(std::string_view pasted);

// Whether a payload text carries a sealed form's version mark: "e", one or more digits,
// then ".". Fills `mark` with the part before the "." when it does.
bool has_sealed_mark(std::string_view payload, std::string_view* mark = nullptr);

}  // namespace drel::sync
