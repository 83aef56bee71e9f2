#pragma once
// Ends the life of an access token at the vendor's service: DELETE "{base}/v1/oauth/token"
// with the token as bearer, best effort. Keeps no state; any number may run at once.
#include <string_view>

#include "drel-sync/net/login/login_transport.h"

namespace drel::sync {

// 2xx and 401 count as done. Any other outcome is logged ("吊销令牌失败: {}") and dropped;
// nothing is retried or reported. The whole request is limited to 5 s.
void revoke_token(std::string_view service_base_url, std::string_view access_token,
                  LoginTransport& transport = system_login_transport());

}  // namespace drel::sync
