#include "drel-sync/net/login/login_outcome.h"

#include "drel-platform/secret_buffer.h"

namespace drel::sync {

TokenGrant::~TokenGrant() { platform::wipe(access_token); }

LoginSuccess::~LoginSuccess() { platform::wipe(access_token); }

}  // namespace drel::sync
