/*
 * Picks the service's base URL from an optional override, falling back to the built-in address.
 * The decision is kept apart from reading the environment, so it can be made on any given text.
 */
#include "drel-sync/net/official/service_url.h"

#include <cstdlib>

#include "drel-sync/net/login/endpoint_policy.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"

namespace drel::sync {

ResolvedServiceUrl resolve_service_url(const std::optional<std::string>& value) {
  if (!value) return {.url = std::string(kBuiltInServiceUrl), .warn = false};
  std::string trimmed(utils::trim_unicode_whitespace(*value));
  // A blank value counts as unset and is not reported, unlike the refused endpoint below.
  if (trimmed.empty()) return {.url = std::string(kBuiltInServiceUrl), .warn = false};
  if (!is_secure_endpoint(trimmed)) return {.url = std::string(kBuiltInServiceUrl), .warn = true};
  while (trimmed.ends_with('/')) trimmed.pop_back();
  return {.url = trimmed, .warn = false};
}

std::string service_url_from_environment() {
  const char* raw = std::getenv("DREL_SYNC_API");
  std::optional<std::string> value;
  // The null check must come first, since a string cannot be built from a null pointer.
  if (raw != nullptr && utils::is_valid_utf8(raw)) value = std::string(raw);
  ResolvedServiceUrl resolved = resolve_service_url(value);
  if (resolved.warn) utils::warn_library(kIgnoredServiceUrlText);
  return std::move(resolved.url);
}

}  // namespace drel::sync
