#include "drel-sync/net/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "drel-sync/net/percent_encoding.h"

namespace drel::sync {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::string_view as_view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return hex(d.data(), d.size());
}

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

  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);

  std::string secret_key = "AWS4" + std::string(in.secret_access_key);
  Digest k = hmac(secret_key, day);
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
  k = hmac(as_view(k), in.region);
  k = hmac(as_view(k), in.service);
  k = hmac(as_view(k), "aws4_request");
  Digest signature = hmac(as_view(k), string_to_sign);
  OPENSSL_cleanse(k.data(), k.size());
  return query + "&X-Amz-Signature=" + hex(signature.data(), signature.size());
}

}  // namespace drel::sync
