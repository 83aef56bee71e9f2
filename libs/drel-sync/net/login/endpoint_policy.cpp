#include "drel-sync/net/login/endpoint_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "drel-sync/net/text_fields.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

// 127.0.0.0/8, ::1 or "localhost". The URL parser gives IPv6 hosts in brackets.
bool is_loopback_host(const std::string& host) {
  if (ascii_lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr))[0] == 127;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

// The parts of a URL the policies look at; none when it does not parse or names a user.
struct UrlShape {
  std::string scheme;
  std::string host;
};

std::optional<UrlShape> url_shape(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return UrlShape{std::move(*scheme), std::move(*host)};
}

}  // namespace

bool is_secure_endpoint(std::string_view text) {
  const auto shape = url_shape(std::string(utils::trim_unicode_whitespace(text)));
  if (!shape) return false;
  if (shape->scheme == "https") return true;
  return shape->scheme == "http" && is_loopback_host(shape->host);
}

bool is_transfer_url(std::string_view url, bool plain_http_allowed) {
  // Sent byte for byte: nothing the parser would tolerate but the request line must not hold.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  const auto shape = url_shape(std::string(url));
  if (!shape) return false;
  return shape->scheme == "https" || (plain_http_allowed && shape->scheme == "http");
}

}  // namespace drel::sync
