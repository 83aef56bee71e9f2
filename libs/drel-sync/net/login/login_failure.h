#pragma once
// How the steps of a vendor-service login make their errors: the login's own texts, and how
// the authorization server's error codes map onto the login error.
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync/errors/login_error.h"

namespace drel::sync {

// "官方同步 登录: {detail}", the text of most login failures.
std::string login_failure_text(std::string_view detail);
// Other carrying the login text of `detail`.
LoginError login_failure(std::string_view detail);

// The authorization server's error code (compared exactly) and optional description.
LoginError map_login_error(std::string_view code, std::optional<std::string_view> description);

}  // namespace drel::sync
