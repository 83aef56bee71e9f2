#include "drel-sync/net/login/login_failure.h"

#include "drel-sync/net/login/texts.h"
#include "drel-sync/net/text_fields.h"
#include "drel-utils/fill.h"

namespace drel::sync {

std::string login_failure_text(std::string_view detail) {
  return utils::fill(login_text::kWithContext, login_text::kLoginContext, detail);
}

LoginError login_failure(std::string_view detail) { return LoginError::other(login_failure_text(detail)); }

LoginError map_login_error(std::string_view code, std::optional<std::string_view> description) {
  // Both can reach the user's status and the log: an unbounded one makes the reply malformed.
  if (!fits_server_text(code) || (description && !fits_server_text(*description))) {
    return login_failure(login_text::kParseFailed);
  }
  const bool described = description && !description->empty();
  if (code == "device_limit") return LoginError::of(LoginError::Kind::DeviceLimit);
  if (code == "access_denied") return LoginError::of(LoginError::Kind::AccessDenied);
  if (code == "expired_token") return LoginError::of(LoginError::Kind::ExpiredToken);
  if (code == "client_outdated") {
    return LoginError::client_outdated(described ? std::string(*description) : std::string(login_text::kUpdateToLogin));
  }
  return login_failure(described ? *description : code);
}

}  // namespace drel::sync
