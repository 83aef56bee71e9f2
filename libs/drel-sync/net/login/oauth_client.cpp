#include "drel-sync/net/login/oauth_client.h"

#include "drel-platform/secret_buffer.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/login/endpoint_policy.h"
#include "drel-sync/net/login/login_failure.h"
#include "drel-sync/net/login/login_http.h"
#include "drel-sync/net/login/texts.h"
#include "drel-sync/net/official/service_client.h"
#include "drel-sync/net/official/texts.h"
#include "drel-sync/net/text_fields.h"
#include "drel-utils/fill.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// Device-code polling asks often; a hanging request must not hold up the next poll for long.
constexpr std::chrono::seconds kShortTimeout{15};

std::string http_status_detail(long status) { return utils::fill(login_text::kHttpStatus, status); }

// A non-empty text member of a reply that may hold secrets, or none.
std::optional<std::string> nonempty_text(const LoginReply& reply, std::string_view name) {
  auto text = reply.text(name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// A non-empty JSON text member, or none.
std::optional<std::string> nonempty_text(const utils::json::Value& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const utils::json::Value* field = utils::json::find_field(object, name);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  const auto& text = field->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Seconds a device code may be waited for at most: a larger "expires_in" is read as this.
constexpr std::uint64_t kLongestExpiry = 365ull * 24 * 60 * 60;

// A non-negative whole number, or none.
std::optional<std::uint64_t> whole_number(const LoginReply& reply, std::string_view name) {
  auto field = reply.plain(name);
  if (!field) return std::nullopt;
  auto number = utils::json::as_u64(*field);
  if (!number) return std::nullopt;
  return *number;
}

// The error a caller that does not poll makes of any reply other than JSON.
LoginError reply_error(TokenReply& reply) {
  if (auto* refusal = std::get_if<TokenOAuthError>(&reply)) {
    return map_login_error(refusal->error, refusal->error_description);
  }
  if (auto* retryable = std::get_if<TokenRetryable>(&reply)) return std::move(retryable->error);
  return std::move(std::get<TokenRejected>(reply).error);
}

// Why an exchange's body cannot be read as text at all: cut at the cap, the transfer failed, or
// the bytes are not UTF-8 (never repaired: a token or code must arrive as it was sent).
std::optional<LoginError> unreadable_body(const HttpExchange& exchange) {
  if (exchange.body_capped) return login_failure(login_text::kParseFailed);
  if (exchange.curl_code != 0) {
    return LoginError::network(
        utils::fill(login_text::kReadFailed, login_text::kLoginContext, transport_error_text(exchange)));
  }
  if (!utils::is_valid_utf8(utils::as_text(exchange.body))) {
    return LoginError::network(utils::fill(login_text::kReadFailed, login_text::kLoginContext, login_text::kNotUtf8));
  }
  return std::nullopt;
}

}  // namespace

DeviceCodeGrant::~DeviceCodeGrant() { platform::wipe(device_code); }

LoginResult<AuthServerMetadata> fetch_auth_metadata(std::string_view service_base_url, LoginTransport& transport) {
  const std::string base = utils::trim_trailing_slashes(service_base_url);
  HttpRequest request = login_http::new_request("GET", base + "/.well-known/oauth-authorization-server");
  request.keep_error_body = false;
  const HttpExchange exchange = transport.perform(request, std::nullopt);
  if (login_http::is_transport_failure(exchange)) {
    return std::unexpected(LoginError::network(login_failure_text(transport_error_text(exchange))));
  }
  if (!login_http::is_success(exchange)) return std::unexpected(login_failure(http_status_detail(exchange.status)));
  auto body = parse_login_response(exchange);
  if (!body) return std::unexpected(std::move(body.error()));

  AuthServerMetadata metadata;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"authorization_endpoint", &metadata.authorization_endpoint},
      {"token_endpoint", &metadata.token_endpoint},
      {"device_authorization_endpoint", &metadata.device_authorization_endpoint},
  };
  for (const auto& [name, slot] : fields) {
    auto text = nonempty_text(*body, name);
    if (!text) return std::unexpected(login_failure(utils::fill(login_text::kMetadataMissing, name)));
    *slot = std::move(*text);
  }

  // The token and device endpoints receive codes and tokens: they must be the service's own
  // host, not merely some https host the metadata names.
  const bool secure = is_secure_endpoint(base) && is_secure_endpoint(metadata.authorization_endpoint) &&
                      is_secure_endpoint(metadata.token_endpoint) &&
                      is_secure_endpoint(metadata.device_authorization_endpoint);
  const auto base_origin = parse_host_port(base);
  const bool same_host = base_origin && parse_host_port(metadata.token_endpoint) == base_origin &&
                         parse_host_port(metadata.device_authorization_endpoint) == base_origin;
  if (!secure || !same_host) return std::unexpected(login_failure(login_text::kUnsafeEndpoints));
  return metadata;
}

std::string loopback_redirect_uri(std::uint16_t port) { return utils::fill(login_text::kLoopbackRedirectUri, port); }

std::string_view app_redirect_uri() { return login_text::kAppRedirectUri; }

std::string build_authorize_url(std::string_view authorization_endpoint, const PkcePair& pkce,
                                std::string_view redirect_uri, const LoginClientInfo& client) {
  const QueryPairs pairs = {
      {"response_type", "code"},
      {"client_id", std::string(login_text::kClientId)},
      {"redirect_uri", std::string(redirect_uri)},
      {"code_challenge", pkce.code_challenge},
      {"code_challenge_method", "S256"},
      {"state", pkce.state},
      {"scope", std::string(login_text::kScope)},
      {"device_name", client.device_name},
      {"platform", std::string(login_text::kPlatform)},
      {"client_version", std::string(official_text::kClientVersion)},
      {"format_level", std::string(official_text::kFormatLevel)},
  };
  std::string url(authorization_endpoint);
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += form_encode_query(pairs);
  return url;
}

TokenReply post_token_form(std::string_view endpoint, const FormPairs& pairs, bool short_timeout,
                           LoginTransport& transport) {
  std::string body_text = form_encode_query(pairs);
  HttpRequest request = login_http::new_request("POST", std::string(endpoint));
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.headers.push_back({"Accept", "application/json"});
  request.body = utils::as_bytes(body_text);
  HttpExchange exchange = transport.perform(
      request, short_timeout ? std::optional<std::chrono::milliseconds>(kShortTimeout) : std::nullopt);
  login_http::wipe_request(request, body_text);
  // The reply may hold a token: its bytes are wiped however it is read.
  struct WipeBody {
    utils::Bytes& body;
    ~WipeBody() { platform::wipe(body); }
  } wipe_body{exchange.body};

  if (login_http::is_transport_failure(exchange)) {
    return TokenRetryable{LoginError::network(login_failure_text(transport_error_text(exchange)))};
  }
  if (login_http::is_success(exchange)) {
    if (auto unreadable = unreadable_body(exchange)) return TokenRetryable{std::move(*unreadable)};
    auto read = LoginReply::read(exchange.body);
    if (!read) return TokenRetryable{login_failure(login_text::kParseFailed)};
    return std::move(*read);
  }
  const bool server_side = exchange.status >= 500;
  if (exchange.body_capped) {
    LoginError malformed = login_failure(login_text::kParseFailed);
    if (server_side) return TokenRetryable{std::move(malformed)};
    return TokenRejected{std::move(malformed)};
  }
  if (auto parsed = LoginReply::read(exchange.body)) {
    if (std::optional<std::string> code = parsed->text("error")) {
      std::optional<std::string> description = parsed->text("error_description");
      if (server_side) return TokenRetryable{map_login_error(*code, description)};
      return TokenOAuthError{std::move(*code), std::move(description)};
    }
  }
  LoginError failure = login_failure(http_status_detail(exchange.status));
  if (server_side) return TokenRetryable{std::move(failure)};
  return TokenRejected{std::move(failure)};
}

LoginResult<utils::json::Value> parse_login_response(const HttpExchange& exchange) {
  if (auto unreadable = unreadable_body(exchange)) return std::unexpected(std::move(*unreadable));
  auto value = login_http::parse_json(exchange.body);
  if (!value) return std::unexpected(login_failure(login_text::kParseFailed));
  return std::move(*value);
}

LoginResult<DeviceCodeGrant> request_device_code(std::string_view device_authorization_endpoint,
                                                 const LoginClientInfo& client, LoginTransport& transport) {
  const FormPairs pairs = {
      {"client_id", std::string(login_text::kClientId)},
      {"scope", std::string(login_text::kScope)},
      {"device_name", client.device_name},
      {"platform", std::string(login_text::kPlatform)},
      {"client_version", std::string(official_text::kClientVersion)},
      {"format_level", std::string(official_text::kFormatLevel)},
  };
  TokenReply reply = post_token_form(device_authorization_endpoint, pairs, false, transport);
  auto* json = std::get_if<TokenJson>(&reply);
  if (json == nullptr) return std::unexpected(reply_error(reply));

  DeviceCodeGrant grant;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"device_code", &grant.device_code},
      {"user_code", &grant.user_code},
      {"verification_uri", &grant.verification_uri},
  };
  for (const auto& [name, slot] : fields) {
    auto text = nonempty_text(*json, name);
    if (!text) return std::unexpected(login_failure(utils::fill(login_text::kDeviceCodeMissing, name)));
    *slot = std::move(*text);
  }
  // The user code and the page go into the status and the reply.
  if (!fits_server_text(grant.user_code) || !fits_server_text(grant.verification_uri)) {
    return std::unexpected(login_failure(login_text::kParseFailed));
  }
  // The user is sent to this page: only the kind of endpoint the service itself may use.
  if (!is_secure_endpoint(grant.verification_uri)) {
    return std::unexpected(login_failure(utils::fill(login_text::kDeviceCodeMissing, "verification_uri")));
  }
  const auto interval = whole_number(*json, "interval");
  grant.interval = interval && *interval != 0 ? *interval : 5;
  const auto expires_in = whole_number(*json, "expires_in");
  if (!expires_in) {
    return std::unexpected(login_failure(utils::fill(login_text::kDeviceCodeMissing, "expires_in")));
  }
  // The expiry is added to the current time later: a server's huge value must not overflow it.
  grant.expires_in = std::min(*expires_in, kLongestExpiry);
  return grant;
}

LoginResult<TokenGrant> exchange_code(std::string_view token_endpoint, std::string_view code,
                                      std::string_view redirect_uri, std::string_view code_verifier,
                                      LoginTransport& transport) {
  // Built in place: the copies a list of pairs would make of the code and verifier go unwiped.
  FormPairs pairs;
  pairs.reserve(5);
  pairs.emplace_back("grant_type", "authorization_code");
  pairs.emplace_back("code", code);
  pairs.emplace_back("redirect_uri", redirect_uri);
  pairs.emplace_back("client_id", login_text::kClientId);
  pairs.emplace_back("code_verifier", code_verifier);
  TokenReply reply = post_token_form(token_endpoint, pairs, false, transport);
  platform::wipe(pairs[1].second);
  platform::wipe(pairs[4].second);
  auto* json = std::get_if<TokenJson>(&reply);
  if (json == nullptr) return std::unexpected(reply_error(reply));
  return parse_token_response(*json);
}

LoginResult<TokenGrant> parse_token_response(const LoginReply& reply) {
  auto access_token = nonempty_text(reply, "access_token");
  auto account_id = nonempty_text(reply, "account_id");
  if (!access_token || !account_id) {
    if (access_token) platform::wipe(*access_token);
    return std::unexpected(login_failure(login_text::kTokenFieldsMissing));
  }
  // The account id is stored, logged and compared; the token is never shown and may be long.
  if (!fits_server_text(*account_id)) {
    platform::wipe(*access_token);
    return std::unexpected(login_failure(login_text::kParseFailed));
  }
  return TokenGrant(std::move(*access_token), std::move(*account_id));
}

}  // namespace drel::sync
