#pragma once
// AWS Signature Version 4 in the query-string form (presigned URLs), with the host as the
// only signed header and an unsigned payload.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drel::sync {

struct PresignInput {
  std::string_view method;
  std::string_view host;           // the Host header as the client sends it ("name" or "name:port")
  std::string_view canonical_uri;  // the URL path, already percent-encoded, sent as it stands
  std::vector<std::pair<std::string, std::string>> query;  // plain (unencoded) names and values
  std::string_view region;
  std::string_view service;
  std::string_view access_key_id;
  std::string_view secret_access_key;
  std::int64_t unix_time = 0;
  int expires_seconds = 3600;
};

// RFC 3986 encoding as SigV4 wants it: everything but letters, digits, "-", ".", "_", "~".
std::string sigv4_encode(std::string_view text);
// The full query string to append after "?": the canonical query with X-Amz-Signature last.
std::string presign_query(const PresignInput& input);

}  // namespace drel::sync
