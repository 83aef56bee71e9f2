#include "drel-sync/net/official/signed_request_check.h"

#include <algorithm>
#include <string_view>

#include "drel-sync/net/login/endpoint_policy.h"
#include "drel-sync/net/text_fields.h"

namespace drel::sync {
namespace {

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view name) { return !name.empty() && std::ranges::all_of(name, is_token_char); }

bool value_is_one_line(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Headers that belong to the connection, our credentials or the message framing: the agent
// sets these itself, and a signed transfer has no business naming them.
bool is_reserved_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower.starts_with("proxy-")) return true;
  for (std::string_view reserved :
       {"host", "authorization", "cookie", "connection", "transfer-encoding", "content-length"}) {
    if (lower == reserved) return true;
  }
  return false;
}

}  // namespace

bool is_acceptable_signed_request(const SignedRequest& request, TransferSpec::Op op, bool plain_http_allowed) {
  const std::string_view wanted = op == TransferSpec::Op::Get ? "GET" : "PUT";
  if (request.method != wanted) return false;
  if (!is_transfer_url(request.url, plain_http_allowed)) return false;
  return std::ranges::all_of(request.headers, [](const HttpHeader& header) {
    return is_token(header.name) && value_is_one_line(header.value) && !is_reserved_header(header.name);
  });
}

}  // namespace drel::sync
