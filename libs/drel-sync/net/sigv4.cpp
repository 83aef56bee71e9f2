#include "drel-sync/net/sigv4.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "drel-sync/crypto/hash.h"
#include "drel-sync/net/percent_encoding.h"
#include "drel-utils/codec.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

std::string format_utc(std::int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string sigv4_encode(std::string_view text) { return percent_encode(text, false); }

std::string presign_query(const PresignInput& in) {
  const std::string amz_date = format_utc(in.unix_time, "%Y%m%dT%H%M%SZ");
  const std::string day = amz_date.substr(0, 8);
  const std::string scope = day + "/" + std::string(in.region) + "/" + std::string(in.service) + "/aws4_request";

  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [k, v] : in.query) params.emplace_back(sigv4_encode(k), sigv4_encode(v));
  params.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  params.emplace_back("X-Amz-Credential", sigv4_encode(std::string(in.access_key_id) + "/" + scope));
  params.emplace_back("X-Amz-Date", amz_date);
  params.emplace_back("X-Amz-Expires", std::to_string(in.expires_seconds));
  params.emplace_back("X-Amz-SignedHeaders", "host");
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query.push_back('&');
    query += k;
    query.push_back('=');
    query += v;
  }

  std::string canonical_request;
  canonical_request.append(in.method).append("\n");
  canonical_request.append(in.canonical_uri).append("\n");
  canonical_request.append(query).append("\n");
  canonical_request.append("host:").append(in.host).append("\n\n");
  canonical_request.append("host\nUNSIGNED-PAYLOAD");

  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + utils::sha256_hex(utils::as_bytes(canonical_request));

  std::string secret_key = "AWS4" + std::string(in.secret_access_key);
  Digest k = hmac_sha256(utils::as_bytes(secret_key), utils::as_bytes(day));
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
  k = hmac_sha256(k, utils::as_bytes(in.region));
  k = hmac_sha256(k, utils::as_bytes(in.service));
  k = hmac_sha256(k, utils::as_bytes("aws4_request"));
  Digest signature = hmac_sha256(k, utils::as_bytes(string_to_sign));
  OPENSSL_cleanse(k.data(), k.size());
  return query + "&X-Amz-Signature=" + utils::hex_encode(signature);
}

}  // namespace drel::sync
