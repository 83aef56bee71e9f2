/*
 * Splits WebDAV addresses into host and path and puts a configured address into the form the
 * backend uses. Normalising trims the text, then uses the other helpers to see whether it names
 * the bare root of the preset host, the one case where a folder is appended. The path helpers
 * return views into their argument, so the caller's text must outlive them.
 */
#include "drel-sync/net/webdav_url.h"

#include <curl/curl.h>

#include "drel-sync/net/percent_encoding.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view path_after_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  auto slash = url.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return {};
  return url.substr(slash);
}

std::string url_host(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string host;
  // Schemes curl cannot transfer are accepted too, since only the host is wanted; the string copy
  // supplies the terminating NUL a view may lack.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    // `h` is curl's allocation, so it is copied before being freed; curl_free accepts the null
    // left by a failed lookup.
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string normalize_webdav_url(std::string_view url) {
  std::string trimmed = utils::trim_trailing_slashes(url);
  if (equal_ignoring_ascii_case(url_host(trimmed), kPresetWebdavHost)) {
    std::string path = percent_decode_lossy(path_after_origin(trimmed));
    // Both /DAV and /%64av match. An address that already ends in the folder does not, so
    // normalising twice appends nothing more.
    if (equal_ignoring_ascii_case(strip_slashes(path), "dav")) {
      return trimmed + "/" + std::string(kPresetWebdavFolder);
    }
  }
  return trimmed;
}

}  // namespace drel::sync
