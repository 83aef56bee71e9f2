/*
 * Picks the sentence shown for a login error: a fixed one for six kinds, the error's own text for
 * the rest.
 */
#include "drel-sync/errors/login_error.h"

#include "drel-sync/errors/texts.h"

namespace drel::sync {

std::string user_text(const LoginError& error) {
  using namespace error_text;
  switch (error.kind) {
    case LoginError::Kind::DeviceLimit: return std::string(kLoginDeviceLimit);
    case LoginError::Kind::AccessDenied: return std::string(kLoginAccessDenied);
    case LoginError::Kind::ExpiredToken: return std::string(kLoginExpiredCode);
    case LoginError::Kind::Cancelled: return std::string(kLoginCancelled);
    case LoginError::Kind::TimedOut: return std::string(kLoginTimedOut);
    case LoginError::Kind::OtherAccount: return std::string(kLoginOtherAccount);
    // These three kinds bring a finished text, returned unchanged below; one built with of() has
    // an empty text and shows nothing.
    case LoginError::Kind::ClientOutdated:
    case LoginError::Kind::Network:
    case LoginError::Kind::Other: break;
  }
  return error.text;
}

}  // namespace drel::sync
