#pragma once
// The proxy an agent uses, chosen from the environment by the service's own rules (loopback
// and NO_PROXY bypass, then the first usable proxy variable). The HTTP client never reads
// the environment itself.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drel::sync {

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

struct ProxyChoice {
  std::string proxy;                   // the proxy URL for the HTTP client; empty for a direct connection
  std::optional<std::string> warning;  // why a configured proxy was not used (names the variable only)
};

// `host` is the request URL's host (any case, trailing dots, IPv6 without brackets), or empty.
ProxyChoice choose_proxy(std::string_view host, const EnvLookup& env);

// The host as the bypass rules compare it: trimmed, brackets and trailing dots removed, lower case.
std::string normalize_proxy_host(std::string_view host);
bool is_loopback_host(std::string_view normalized_host);
bool no_proxy_matches(std::string_view normalized_host, std::string_view no_proxy_list);

}  // namespace drel::sync
