#pragma once
// Reading an authorization redirect: the request target the browser sends to the loopback
// server, or the whole URL the vendor's app hands back.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drel-sync/errors/login_error.h"

namespace drel::sync {

struct CallbackCode {  // a usable authorization code
  std::string code;
  ~CallbackCode();
  CallbackCode(std::string code) : code(std::move(code)) {}
  CallbackCode(const CallbackCode&) = default;
  CallbackCode(CallbackCode&&) noexcept = default;
  CallbackCode& operator=(const CallbackCode&) = default;
  CallbackCode& operator=(CallbackCode&&) noexcept = default;
};
struct CallbackDenied {  // the authorization server reported an error
  LoginError error;
};
struct NotCallback {};    // neither a code nor an error
struct StateMismatch {};  // "state" missing or not the expected one

using CallbackOutcome = std::variant<CallbackCode, CallbackDenied, NotCallback, StateMismatch>;

// Only the parameters count (after the first "?", before the first "#"; the whole text when
// there is no "?"); the last of repeated names wins. The state is compared byte for byte.
CallbackOutcome parse_callback_target(std::string_view target, std::string_view expected_state);

// The target of a request whose bytes are valid UTF-8 and whose first line is "GET" and a
// target (split at white space); none for anything else, which gets no reply.
std::optional<std::string_view> get_request_target(std::string_view request);

// Other carrying the login text of the state mismatch.
LoginError state_mismatch_error();

}  // namespace drel::sync
