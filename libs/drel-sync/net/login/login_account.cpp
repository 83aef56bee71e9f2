#include "drel-sync/net/login/login_account.h"

#include <fmt/format.h>

#include "drel-sync/net/http_request.h"
#include "drel-sync/net/login/login_failure.h"
#include "drel-sync/net/login/login_http.h"
#include "drel-sync/net/login/oauth_client.h"
#include "drel-sync/net/login/revoke_token.h"
#include "drel-sync/net/login/texts.h"
#include "drel-sync/net/official/service_error.h"
#include "drel-sync/net/text_fields.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// Bytes of the UTF-8 sequence that `lead` starts (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::expected<AccountInfo, LoginError> fetch_account(std::string_view service_base_url, const TokenGrant& grant,
                                                     LoginTransport& transport) {
  HttpRequest request =
      login_http::new_request("GET", utils::trim_trailing_slashes(service_base_url) + "/v1/account/me");
  request.headers.push_back({"Authorization", "Bearer " + grant.access_token});
  request.headers.push_back({"Accept", "application/json"});
  const HttpExchange exchange = transport.perform(request, std::nullopt);
  std::string no_body;
  login_http::wipe_request(request, no_body);

  if (login_http::is_transport_failure(exchange)) {
    return std::unexpected(LoginError::network(login_failure_text(transport_error_text(exchange))));
  }
  if (!login_http::is_success(exchange)) {
    // The service's own message, or "HTTP {status}" when the body carries none.
    const ServiceError error = parse_service_error(exchange.status, exchange.body, std::nullopt);
    if (exchange.body_capped || error.oversized) return std::unexpected(login_failure(login_text::kParseFailed));
    return std::unexpected(login_failure(error.message));
  }
  auto body = parse_login_response(exchange);
  if (!body) return std::unexpected(std::move(body.error()));
  const utils::json::Value* user = body->is_object() ? utils::json::find_field(*body, "user") : nullptr;
  const utils::json::Value* id = user != nullptr && user->is_object() ? utils::json::find_field(*user, "id") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::unexpected(login_failure(login_text::kAccountIdMissing));
  }
  if (id->get_ref<const std::string&>() != grant.account_id) {
    return std::unexpected(login_failure(login_text::kAccountMismatch));
  }
  const utils::json::Value* email = utils::json::find_field(*user, "email");
  const std::string email_text = email != nullptr && email->is_string() ? email->get<std::string>() : std::string();
  // Both are stored and shown.
  if (!fits_server_text(id->get_ref<const std::string&>()) || !fits_server_text(email_text)) {
    return std::unexpected(login_failure(login_text::kParseFailed));
  }
  return AccountInfo{id->get<std::string>(), mask_email(email_text)};
}

std::string mask_email(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return "***";
  const std::size_t first = std::min(sequence_length(static_cast<unsigned char>(email[0])), at);
  std::string masked(email.substr(0, first));
  masked += "***@";
  masked += email.substr(at + 1);
  return masked;
}

LoginOutcome finish_with_account_check(std::string_view service_base_url, TokenGrant grant, LoginTransport& transport) {
  auto account = fetch_account(service_base_url, grant, transport);
  if (!account) {
    // The token is valid but will not be used: no valid token is left behind.
    revoke_token(service_base_url, grant.access_token, transport);
    return std::unexpected(std::move(account.error()));
  }
  return LoginSuccess(std::move(grant.access_token), std::move(account->account_id), std::move(account->account));
}

}  // namespace drel::sync
