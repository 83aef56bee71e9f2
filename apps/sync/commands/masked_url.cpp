/*
 * Finds the span between "://" and the last "@" of the authority by plain searching and replaces
 * it with asterisks, without parsing the address further.
 */
#include "sync/commands/masked_url.h"

namespace drel::sync_service {

std::string masked_url(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t authority_begin = scheme_end + 3;
  std::size_t authority_end = text.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  std::string_view authority = text.substr(authority_begin, authority_end - authority_begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, scheme_end)) + "://***" + std::string(text.substr(authority_begin + at));
}

}  // namespace drel::sync_service
