#pragma once
// Failures of reading a configuration link: one of four sentences for the user and one
// of four codes for the inspect reply, without further detail.
#include <expected>
#include <string>

namespace drel::sync {

enum class LinkError { Broken, NeedPassphrase, BadPassphrase, TooNew };

template <class T>
using LinkResult = std::expected<T, LinkError>;

// The sentence shown to the user; the log shows the same.
std::string user_text(LinkError error);
// "broken", "need_passphrase", "bad_passphrase" or "too_new".
std::string link_error_code(LinkError error);

}  // namespace drel::sync
