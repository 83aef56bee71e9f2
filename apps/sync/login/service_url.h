#pragma once
// The base URL of the vendor's sync service: the libraries' one resolver, under the names the
// service uses.
#include "drel-sync/net/login/endpoint_policy.h"
#include "drel-sync/net/official/service_url.h"

namespace drel::sync_service {

using sync::kBuiltInServiceUrl;
using sync::kIgnoredServiceUrlText;
using sync::resolve_service_url;
using sync::ResolvedServiceUrl;

// The login's endpoint policy decides which base URLs are acceptable.
using sync::is_secure_endpoint;

}  // namespace drel::sync_service
