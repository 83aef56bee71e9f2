#pragma once
// The time formats that stores report: RFC 3339 (S3 listings, vendor replies), the HTTP date
// (WebDAV getlastmodified, Last-Modified headers) and JSON time fields. Unreadable or
// out-of-range times are "no value", never an error and never an overflow.
#include <cstdint>
#include <optional>
#include <string_view>

#include "drel-utils/json.h"

namespace drel::sync {

std::optional<std::int64_t> parse_rfc3339(std::string_view text);
std::optional<std::int64_t> parse_http_date(std::string_view text);
// A string is read as RFC 3339, a non-negative integer as seconds; anything else is none.
std::optional<std::int64_t> parse_time_field(const utils::json::Value& value);

}  // namespace drel::sync
