#include "drel-sync/net/login/login_http.h"

#include <curl/curl.h>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/net/official/service_client.h"
#include "drel-utils/text.h"

namespace drel::sync::login_http {

HttpRequest new_request(std::string_view method, std::string url) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url);
  add_client_headers(request.headers);
  request.keep_error_body = true;
  request.reply_holds_secrets = true;
  return request;
}

bool is_transport_failure(const HttpExchange& exchange) {
  return exchange.curl_code != CURLE_OK && !(exchange.head_complete && exchange.status != 0);
}

bool is_success(const HttpExchange& exchange) { return exchange.status >= 200 && exchange.status <= 299; }

std::optional<utils::json::Value> parse_json(utils::ByteView body) {
  const std::string_view text = utils::as_text(body);
  if (!utils::is_valid_utf8(text)) return std::nullopt;
  utils::json::ParseOptions options;
  options.reject_duplicate_keys = false;
  auto parsed = utils::json::parse_strict(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void wipe_request(HttpRequest& request, std::string& body_text) {
  for (auto& header : request.headers) platform::wipe(header.value);
  platform::wipe(body_text);
  request.body.reset();
}

}  // namespace drel::sync::login_http
