/*
 * Decides which service address is used. A configured value is trimmed, parsed by libcurl and
 * accepted only as https, or as http to this machine; otherwise the built-in address takes its
 * place.
 */
#include "sync/runner/service_url.h"

#include <curl/curl.h>

#include <memory>

#include "drel-utils/text.h"

namespace drel::sync_service {
namespace {

// Objects from libcurl have their own release functions, so each kind needs its own deleter.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Empty both when the part is absent and when libcurl reports an error; callers treat the two
// alike.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

// Changes only A to Z, so the result does not depend on the locale.
std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

bool is_secure_endpoint(std::string_view text) {
  std::string trimmed(utils::trim_unicode_whitespace(text));
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // Without flags libcurl does not guess a scheme, so a bare host name is refused.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) return false;
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return false;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  if (*scheme == "https") return true;
  return *scheme == "http" && is_loopback_host(ascii_lower(*host));
}

// The flag is true only when a value was given and refused; a missing or blank one is simply
// unset.
ResolvedServiceUrl resolve_service_url(const std::optional<std::string>& value) {
  if (!value) return {std::string(kBuiltInServiceUrl), false};
  std::string trimmed(utils::trim_unicode_whitespace(*value));
  if (trimmed.empty()) return {std::string(kBuiltInServiceUrl), false};
  if (!is_secure_endpoint(trimmed)) return {std::string(kBuiltInServiceUrl), true};
  while (trimmed.ends_with('/')) trimmed.pop_back();
  return {trimmed, false};
}

}  // namespace drel::sync_service
