#pragma once
// The account check that ends every login: "/v1/account/me" with the new token must name the
// account the token was issued for. And the masked account text shown to the user.
#include <expected>
#include <string>
#include <string_view>

#include "drel-sync/errors/login_error.h"
#include "drel-sync/net/login/login_outcome.h"
#include "drel-sync/net/login/login_transport.h"

namespace drel::sync {

// A caller that gets an error here still holds a valid token and must revoke it.
std::expected<AccountInfo, LoginError> fetch_account(std::string_view service_base_url, const TokenGrant& grant,
                                                     LoginTransport& transport = system_login_transport());

// "a***@example.com": the first character, "***@" and everything after the first "@";
// "***" when there is no "@" or it comes first.
std::string mask_email(std::string_view email);

// Account check after a token was issued; a failed check revokes the token at once.
LoginOutcome finish_with_account_check(std::string_view service_base_url, TokenGrant grant,
                                       LoginTransport& transport = system_login_transport());

}  // namespace drel::sync
