#pragma once
// The base URL of the vendor's sync service, resolved one way for every program: $DREL_SYNC_API
// when it is a safe endpoint (https, or plain http to this machine), else the built-in one.
#include <optional>
#include <string>
#include <string_view>

namespace drel::sync {

inline constexpr std::string_view kBuiltInServiceUrl = "https://sync.drelinput.com";
inline constexpr std::string_view kIgnoredServiceUrlText = "忽略 DREL_SYNC_API：只接受 https 或本机回环的 http";

struct ResolvedServiceUrl {
  std::string url;    // trimmed, without trailing "/"
  bool warn = false;  // a non-empty value was refused
};

// `value` is the variable's text, none when unset or not valid Unicode.
ResolvedServiceUrl resolve_service_url(const std::optional<std::string>& value);

// Reads $DREL_SYNC_API of this process (text that is not valid UTF-8 counts as unset), resolves
// it, and writes the refusal to standard error when the value was not taken.
std::string service_url_from_environment();

}  // namespace drel::sync
