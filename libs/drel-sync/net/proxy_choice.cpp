/*
 * Picks a proxy URL or a direct connection for one host, working from an environment lookup.
 * choose_proxy normalizes the host first, because the loopback test and the bypass list compare
 * lower-case text without brackets or trailing dots. A host that neither test exempts goes on to
 * the proxy variables, where the first usable value settles the result: its scheme is mapped and
 * readable_proxy turns it into a full URL with a port. A value that fails there gives a direct
 * connection plus a warning. No state is kept between calls.
 */
#include "drel-sync/net/proxy_choice.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "drel-sync/net/text_fields.h"
#include "drel-sync/net/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  // An IPv4 address fills the first 4 bytes and leaves the rest zero, so comparing all 16 is right
  // for both families.
  std::array<unsigned char, 16> bytes{};
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  bool operator==(const IpAddress& o) const { return family == o.family && bytes == o.bytes; }
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

std::string_view trim_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// Decimal digits with an optional leading "+", at most 32 bits.
std::optional<std::uint32_t> prefix_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v far below the 64-bit limit, so a long run of digits cannot
    // wrap round to a small, valid-looking length.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool block_matches(const IpAddress& host, std::string_view entry) {
  auto slash = entry.find('/');
  auto net = parse_ip(trim_brackets(entry.substr(0, slash)));
  auto len = prefix_length(entry.substr(slash + 1));
  if (!net || !len || net->family != host.family) return false;
  if (*len > net->size() * 8) return false;
  for (std::uint32_t bit = 0; bit < *len; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((net->bytes[bit / 8] & mask) != (host.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// One bypass entry, already trimmed and non-empty. None means "skip this entry".
bool entry_matches(std::string_view host, const std::optional<IpAddress>& host_ip, std::string_view raw) {
  if (raw == "*") return true;
  std::string entry = ascii_lower(raw);
  // An entry with a slash is tried as an address block and nothing else, so a host given by name
  // cannot match it.
  if (entry.find('/') != std::string::npos) return host_ip && block_matches(*host_ip, entry);

  std::string_view part = entry;
  if (part.front() == '[') {
    auto close = part.find(']');
    // For "[::1]:80" the closing bracket is at index 4, so 3 characters from index 1 give "::1"
    // and the port is dropped. Without a closing bracket the rest of the entry is taken.
    part = part.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (part.empty()) return false;
  } else if (std::count(part.begin(), part.end(), ':') == 1) {
    part = part.substr(0, part.find(':'));
  }
  // An address host has to equal the entry as an address; the suffix rule below is for names.
  if (host_ip) {
    auto entry_ip = parse_ip(part);
    return entry_ip && *entry_ip == *host_ip;
  }
  while (!part.empty() && part.front() == '.') part.remove_prefix(1);
  while (part.starts_with("*.")) part.remove_prefix(2);
  if (host == part) return true;
  // The character before the suffix must be a dot. With "example.com", the host "badexample.com"
  // has "d" at index 14 - 11 - 1 = 2 and fails, while "a.b.example.com" has a dot at index 3 and
  // matches.
  return host.size() > part.size() && host.ends_with(part) && host[host.size() - part.size() - 1] == '.';
}

// A variable counts when it is set, valid UTF-8 and not blank; its trimmed value is returned.
std::optional<std::string> usable_variable(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !utils::is_valid_utf8(*value)) return std::nullopt;
  std::string_view trimmed = utils::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The proxy text as the HTTP client reads it, with the default port filled in; none when it
// cannot be read.
std::optional<std::string> readable_proxy(const std::string& text, bool socks) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // A bare "host:port" is taken as an HTTP proxy; the URL parser is called without a flag that
  // would guess a scheme.
  std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
  if (curl_url_set(url.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
    curl_free(host);
    return std::nullopt;
  }
  curl_free(host);
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) != CURLUE_OK) {
    if (curl_url_set(url.get(), CURLUPART_PORT, socks ? "1080" : "80", 0) != CURLUE_OK) return std::nullopt;
  }
  curl_free(port);
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string result(out);
  curl_free(out);
  return result;
}

// Order is precedence: ALL_PROXY variables come first, and the upper-case spelling goes before the
// lower-case one.
constexpr std::array<std::string_view, 6> kProxyVariables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                             "https_proxy", "HTTP_PROXY", "http_proxy"};

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied to get a terminating NUL.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string normalize_proxy_host(std::string_view host) {
  std::string_view h = utils::trim_unicode_whitespace(host);
  // Brackets go before dots, so "[::1]" becomes "::1" and "a.localhost." becomes "a.localhost".
  h = trim_brackets(h);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return ascii_lower(h);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = parse_ip(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

bool no_proxy_matches(std::string_view host, std::string_view list) {
  auto host_ip = parse_ip(host);
  while (true) {
    auto comma = list.find(',');
    // On the last entry comma is npos, and substr then takes the rest of the list. Blank pieces,
    // as in " , foo.example ,", are skipped.
    std::string_view entry = utils::trim_unicode_whitespace(list.substr(0, comma));
    if (!entry.empty() && entry_matches(host, host_ip, entry)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

ProxyChoice choose_proxy(std::string_view raw_host, const EnvLookup& env) {
  const std::string host = normalize_proxy_host(raw_host);
  if (is_loopback_host(host)) return {};
  auto bypass = usable_variable(env, "NO_PROXY");
  // The lower-case list is a fallback for an unset or blank NO_PROXY; the two are not merged.
  if (!bypass) bypass = usable_variable(env, "no_proxy");
  if (bypass && no_proxy_matches(host, *bypass)) return {};

  for (std::string_view name : kProxyVariables) {
    auto value = usable_variable(env, name);
    if (!value) continue;
    std::string text = *value;
    bool socks = false;
    if (auto sep = text.find("://"); sep != std::string::npos) {
      std::string scheme = ascii_lower(text.substr(0, sep));
      std::string mapped;
      // A SOCKS5 proxy gets the target's name, never an address resolved here, so a name
      // that only the proxy can resolve still works and nothing leaks to the local resolver.
      if (scheme == "http")
        mapped = "http";
      else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h")
        mapped = "socks5h";
      else if (scheme == "socks4" || scheme == "socks4a")
        mapped = scheme;
      else
        return {{}, utils::fill(net_text::kLogProxyUnsupported, name)};
      socks = mapped != "http";
      // substr(sep) starts at "://", so only the scheme is replaced and any credentials, host and
      // port are kept.
      text = mapped + text.substr(sep);
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    auto proxy = readable_proxy(text, socks);
    if (!proxy) return {{}, utils::fill(net_text::kLogProxyUnreadable, name)};
    return {*proxy, std::nullopt};
  }
  return {};
}

}  // namespace drel::sync
