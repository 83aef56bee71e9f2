/*
 * Settles which base URL the service uses: a missing, blank or unacceptable value falls back to
 * the built-in one, with the flag true only for the unacceptable.
 */
#include "sync/login/service_url.h"

#include "drel-utils/text.h"

namespace drel::sync_service {

ResolvedServiceUrl resolve_service_url(const std::optional<std::string>& value) {
  if (!value) return {std::string(kBuiltInServiceUrl), false};
  std::string trimmed(utils::trim_unicode_whitespace(*value));
  if (trimmed.empty()) return {std::string(kBuiltInServiceUrl), false};
  if (!is_secure_endpoint(trimmed)) return {std::string(kBuiltInServiceUrl), true};
  while (trimmed.ends_with('/')) trimmed.pop_back();
  return {trimmed, false};
}

}  // namespace drel::sync_service
