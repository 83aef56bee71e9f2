#pragma once
// Reading WebDAV multistatus replies: the resources of a PROPFIND and the quota properties.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct DavResponse {
  std::string key;  // relative to the configured folder; empty for the folder itself
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
  bool collection = false;
  bool operator==(const DavResponse&) const = default;
};

struct Multistatus {
  std::vector<DavResponse> responses;
  std::size_t closed = 0;   // responses read to their end
  std::size_t outside = 0;  // of those, dropped because their href lies outside the folder
};

// `base_path` is the configured folder's decoded path without "/" at either end. Hrefs that
// map to unsafe keys are dropped with a warning; hrefs outside the folder silently.
StorageResult<Multistatus> parse_multistatus(std::string_view document, std::string_view base_path);

// The quota properties, or none when the reply lacks a usable "quota-used-bytes".
std::optional<StorageQuota> parse_quota_reply(std::string_view document);

// An unsigned decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text);
// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_for_log(std::string_view text);

}  // namespace drel::sync
