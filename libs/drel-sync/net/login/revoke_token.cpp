#include "drel-sync/net/login/revoke_token.h"

#include <optional>

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/login/login_http.h"
#include "drel-sync/net/login/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// A revocation is a courtesy to the service; it must never hold up a stop or a command long.
constexpr std::chrono::seconds kRevokeTimeout{5};

// None when the token is gone: revoked now, or no longer valid (401).
std::optional<StorageError> revoke_once(std::string_view service_base_url, std::string_view access_token,
                                        LoginTransport& transport) {
  HttpRequest request =
      login_http::new_request("DELETE", utils::trim_trailing_slashes(service_base_url) + "/v1/oauth/token");
  request.keep_error_body = false;
  request.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
  const HttpExchange exchange = transport.perform(request, kRevokeTimeout);
  std::string no_body;
  login_http::wipe_request(request, no_body);
  if (login_http::is_transport_failure(exchange)) return map_transport_error(exchange, login_text::kRevokeContext);
  if (login_http::is_success(exchange) || exchange.status == 401) return std::nullopt;
  return status_error(login_text::kRevokeContext, exchange.status);
}

}  // namespace

void revoke_token(std::string_view service_base_url, std::string_view access_token, LoginTransport& transport) {
  if (auto failure = revoke_once(service_base_url, access_token, transport)) {
    utils::log_sync(utils::fill(login_text::kRevokeFailed, user_text(*failure)));
  }
}

}  // namespace drel::sync
