#pragma once
// The WebDAV address as the backend uses it, and the URL pieces its requests are built from.
#include <string>
#include <string_view>

namespace drel::sync {

// Host of the preset cloud-drive service whose WebDAV root is "/dav"; its bare root gets the
// default folder appended so the store never lands in the drive's top level.
inline constexpr std::string_view kPresetWebdavHost = "dav.jianguoyun.com";
inline constexpr std::string_view kPresetWebdavFolder = "DrelInput";

std::string normalize_webdav_url(std::string_view url);
// From the first "/" after "://" to the end (query included); empty when no "/" follows
// "://"; the whole text when it holds no "://".
std::string_view path_after_origin(std::string_view url);
// The host of a URL without IPv6 brackets; empty when the text does not parse or has none.
std::string url_host(std::string_view url);
// Removes every "/" at both ends.
std::string_view strip_slashes(std::string_view text);

}  // namespace drel::sync
