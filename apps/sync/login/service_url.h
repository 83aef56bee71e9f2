#pragma once
// The base URL of the vendor's sync service: $DREL_SYNC_API when it is a safe endpoint,
// else the built-in one.
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync/net/login/endpoint_policy.h"

namespace drel::sync_service {

inline constexpr std::string_view kBuiltInServiceUrl = "https://sync.drelinput.com";
inline constexpr std::string_view kIgnoredServiceUrlText = "忽略 DREL_SYNC_API：只接受 https 或本机回环的 http";

// The login's endpoint policy decides which base URLs are acceptable.
using sync::is_secure_endpoint;

struct ResolvedServiceUrl {
  std::string url;
  bool warn = false;  // a non-empty value was refused
};

// `value` is the variable's text, none when unset or not valid Unicode.
ResolvedServiceUrl resolve_service_url(const std::optional<std::string>& value);

}  // namespace drel::sync_service
