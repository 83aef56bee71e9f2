#pragma once
// Addresses shown to the user never show a user name or password written into them.
#include <string>
#include <string_view>

namespace drel::sync_service {

// "{scheme}://***{from the last @ of the authority on}" when the authority (after "://", up
// to the first "/", "?" or "#") holds an "@"; any other text unchanged.
std::string masked_url(std::string_view text);

}  // namespace drel::sync_service
