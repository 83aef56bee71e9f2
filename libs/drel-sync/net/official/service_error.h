#pragma once
// The vendor service's error replies: reading {"error": {"code", "message", "retry_after"}}
// and deciding, by the code first and the HTTP status second, what a refused call means.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drel-sync/errors/storage_error.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

struct ServiceError {
  std::optional<std::string> code;
  std::string message;  // "HTTP {status}" when the reply gives none
  std::optional<std::uint64_t> retry_after;
  bool oversized = false;  // the code or message exceeds kMaxServerTextBytes: a malformed reply
  bool operator==(const ServiceError&) const = default;
};

// Any body is accepted: what is not a JSON object with an "error" object leaves only the
// "HTTP {status}" message (and the Retry-After header, when it is a plain number).
ServiceError parse_service_error(long status, utils::ByteView body, std::optional<std::string_view> retry_after_header);

// The service refused a format-level raise (code "devices_outdated"); not an error.
struct ServiceRefusal {
  std::string message;
  bool operator==(const ServiceRefusal&) const = default;
};
// The call was rate limited; the caller may wait `retry_after` seconds and try once more.
struct RateLimited {
  std::optional<std::uint64_t> retry_after;
  bool operator==(const RateLimited&) const = default;
};

using ServiceFailure = std::variant<StorageError, ServiceRefusal, RateLimited>;

// What a non-2xx reply means, by the error code first and then the status; an oversized error
// is the malformed-reply error.
ServiceFailure classify_service_error(long status, const ServiceError& error, std::string_view context);

// Transient "{context}: 响应解析失败: {detail}", the error of a reply that cannot be read.
StorageError malformed_reply_error(std::string_view context, std::string_view detail);

// The Transient error of a rate-limited call that may not be repeated.
StorageError rate_limited_error(std::string_view context);

}  // namespace drel::sync
