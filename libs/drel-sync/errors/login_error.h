#pragma once
// The failure of a vendor-service login: one of the fixed sentences, or a finished text for
// an outdated client, a network failure and everything else.
#include <string>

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

// The sentence shown to the user; the log shows the same.
std::string user_text(const LoginError& error);

}  // namespace drel::sync
