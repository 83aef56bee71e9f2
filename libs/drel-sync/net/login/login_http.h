#pragma once
// Pieces shared by the login's requests: the request skeleton with the client headers, and
// reading an exchange as a transport failure, a refusal or a usable reply.
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync/net/http_agent.h"
#include "drel-utils/json.h"

namespace drel::sync::login_http {

// method, URL, the client headers, error bodies kept, reply bodies grown without copies left behind.
HttpRequest new_request(std::string_view method, std::string url);

// No usable status arrived (the connection or the request failed before a whole head).
bool is_transport_failure(const HttpExchange& exchange);
bool is_success(const HttpExchange& exchange);

// Any body as JSON, if it is JSON at all (well-formed UTF-8 only; the last repeated key wins).
std::optional<utils::json::Value> parse_json(utils::ByteView body);

// Overwrites the request's header values and body text (tokens, codes, verifiers).
void wipe_request(HttpRequest& request, std::string& body_text);

}  // namespace drel::sync::login_http
