#pragma once
// Which URLs the login may talk to at all: https with a host, or plain http to this machine
// only; never with a user name or password in the URL.
#include <string_view>

namespace drel::sync {

// The text is trimmed first. Plain http passes only for 127.x.y.z, [::1] and "localhost"
// (any letter case); every other scheme fails.
bool is_secure_endpoint(std::string_view text);

// A URL to send a request to as it stands (not trimmed): https with a host, or plain http when
// `plain_http_allowed`; no user name or password, no white space or control character.
bool is_transfer_url(std::string_view url, bool plain_http_allowed);

}  // namespace drel::sync
