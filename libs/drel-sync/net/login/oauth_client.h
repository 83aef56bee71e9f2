#pragma once
// The client side of the vendor's OAuth 2.0 authorization server: discovery of its
// endpoints, the authorize URL (authorization code with PKCE, S256), the form POSTs to the
// token and device authorization endpoints and what their replies mean. Every request
// carries the client headers and goes through a LoginTransport.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drel-sync/crypto/pkce.h"
#include "drel-sync/errors/login_error.h"
#include "drel-sync/net/login/login_outcome.h"
#include "drel-sync/net/login/login_reply.h"
#include "drel-sync/net/login/login_transport.h"
#include "drel-utils/json.h"

namespace drel::sync {

template <class T>
using LoginResult = std::expected<T, LoginError>;

// The three endpoints a login needs, each checked with is_secure_endpoint.
struct AuthServerMetadata {
  std::string authorization_endpoint;  // opened in a browser or the vendor's app
  std::string token_endpoint;          // code exchange and device-code polling
  std::string device_authorization_endpoint;
};

// How this device introduces itself to the authorization server.
struct LoginClientInfo {
  std::string device_name;  // at most 64 characters
  std::string platform = "windows";
};

// The device authorization endpoint's answer.
struct DeviceCodeGrant {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t interval = 5;  // seconds
  std::uint64_t expires_in = 0;

  DeviceCodeGrant() = default;
  DeviceCodeGrant(const DeviceCodeGrant&) = default;
  DeviceCodeGrant(DeviceCodeGrant&&) noexcept = default;
  DeviceCodeGrant& operator=(const DeviceCodeGrant&) = default;
  DeviceCodeGrant& operator=(DeviceCodeGrant&&) noexcept = default;
  ~DeviceCodeGrant();  // wipes the device code
};

// GET "{base}/.well-known/oauth-authorization-server" and its checks: all three endpoints
// present and safe, token and device endpoints on the base URL's host and port.
LoginResult<AuthServerMetadata> fetch_auth_metadata(std::string_view service_base_url,
                                                    LoginTransport& transport = system_login_transport());

// "http://127.0.0.1:{port}/callback", the redirect of a browser login.
std::string loopback_redirect_uri(std::uint16_t port);
// The app's private redirect URI.
std::string_view app_redirect_uri();

// The authorization endpoint with the authorization request's query appended.
std::string build_authorize_url(std::string_view authorization_endpoint, const PkcePair& pkce,
                                std::string_view redirect_uri, const LoginClientInfo& client);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The outcome of a form POST to the token or device authorization endpoint.
using TokenJson = LoginReply;  // a 2xx body read as JSON, wiped when it goes
struct TokenOAuthError {       // a refusal below 500 with an OAuth error body
  std::string error;
  std::optional<std::string> error_description;
};
struct TokenRetryable {  // a failure a polling caller may retry
  LoginError error;
};
struct TokenRejected {  // a refusal below 500 without an error body; never retried
  LoginError error;
};
using TokenReply = std::variant<TokenJson, TokenOAuthError, TokenRetryable, TokenRejected>;

// The pairs are form-encoded in the given order. `short_timeout` limits the whole request to
// 15 s (device-code polling).
TokenReply post_token_form(std::string_view endpoint, const FormPairs& pairs, bool short_timeout,
                           LoginTransport& transport = system_login_transport());

// A 2xx exchange's body as JSON (Network when the body could not be read, Other when it is
// not JSON).
LoginResult<utils::json::Value> parse_login_response(const HttpExchange& exchange);

LoginResult<DeviceCodeGrant> request_device_code(std::string_view device_authorization_endpoint,
                                                 const LoginClientInfo& client,
                                                 LoginTransport& transport = system_login_transport());

// Exchanges an authorization code; `redirect_uri` is the text used in the authorize URL.
LoginResult<TokenGrant> exchange_code(std::string_view token_endpoint, std::string_view code,
                                      std::string_view redirect_uri, std::string_view code_verifier,
                                      LoginTransport& transport = system_login_transport());

// "access_token" and "account_id" of a token reply, both non-empty texts.
LoginResult<TokenGrant> parse_token_response(const LoginReply& reply);

}  // namespace drel::sync
