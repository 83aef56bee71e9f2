#pragma once
// The error of every step of a vendor-service login, its user texts, and how the
// authorization server's error codes map onto it.
#include <optional>
#include <string>
#include <string_view>

namespace drel::sync {

struct LoginError {
  enum class Kind {
    DeviceLimit,
    AccessDenied,
    ExpiredToken,
    Cancelled,
    TimedOut,
    OtherAccount,
    ClientOutdated,
    Network,
    Other
  };
  Kind kind = Kind::Other;
  // The text shown for ClientOutdated, Network and Other; empty for the fixed kinds.
  std::string text;

  static LoginError of(Kind kind) { return LoginError{kind, {}}; }
  static LoginError client_outdated(std::string text) { return LoginError{Kind::ClientOutdated, std::move(text)}; }
  // A failure of the connection or of reading a reply.
  static LoginError network(std::string text) { return LoginError{Kind::Network, std::move(text)}; }
  static LoginError other(std::string text) { return LoginError{Kind::Other, std::move(text)}; }
  bool operator==(const LoginError&) const = default;
};

// "官方同步 登录: {detail}", the text of most login failures.
std::string login_failure_text(std::string_view detail);
// Other carrying the login text of `detail`.
LoginError login_failure(std::string_view detail);

// The user text of the error.
std::string format_login_error(const LoginError& error);

// The authorization server's error code (compared exactly) and optional description.
LoginError map_login_error(std::string_view code, std::optional<std::string_view> description);

}  // namespace drel::sync
