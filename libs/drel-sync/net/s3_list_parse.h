#pragma once
// Reading one ListObjectsV2 reply page, strictly: every Contents must carry Key, LastModified,
// ETag and Size; an Owner must carry ID and DisplayName.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drel::sync {

struct S3ListedObject {
  std::string key;  // as sent (still url-encoded when the listing asked for it)
  std::string last_modified;
  std::uint64_t size = 0;
};

struct S3ListPage {
  std::vector<S3ListedObject> contents;
  std::optional<std::string> next_continuation_token;
  bool is_truncated = false;
};

// The page, or the description of what is wrong with the reply.
std::expected<S3ListPage, std::string> parse_s3_list_page(std::string_view document);

}  // namespace drel::sync
