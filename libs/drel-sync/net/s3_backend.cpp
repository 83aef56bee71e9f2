/*
 * Stores, reads, lists and removes objects in one S3 bucket by sending presigned requests through
 * a shared HTTP agent. new_s3_backend turns the endpoint into a fixed origin, host header and
 * bucket path, which sign later joins with a path and a fresh signature for each request. Callers
 * use keys relative to the configured prefix: it is added before signing and removed again from
 * listed keys. A missing object is an ordinary result for reads, stat and remove, while other
 * failures come back as a StorageError. list follows continuation tokens page by page under a
 * cancel flag and a bound on size.
 */
#include "drel-sync/net/s3_backend.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <set>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/percent_encoding.h"
#include "drel-sync/net/s3_list_parse.h"
#include "drel-sync/net/sigv4.h"
#include "drel-sync/net/text_fields.h"
#include "drel-sync/net/texts.h"
#include "drel-sync/net/time_parse.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

using platform::wipe;

constexpr std::string_view kDefaultRegion = "us-east-1";

StorageError bad_endpoint(std::string_view why) {
  return StorageError::fatal(std::string(net_text::kS3EndpointInvalidPrefix) + std::string(why));
}

// A page of 1,000 keys is under 2 MiB.
constexpr std::uint64_t kListPageCap = std::uint64_t{16} * 1024 * 1024;

StorageError s3_list_unreadable(std::string_view why) {
  return StorageError::fatal(std::string(net_text::kS3ListParseFailedPrefix) + std::string(why));
}

// Owns the URL handle and frees it on destruction, so it must not be copied. u is null when
// allocation fails, which the user of the handle has to check.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    // A part that the URL does not have, such as an absent port, comes back as none.
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool is_ip_literal(std::string host) {
  // An IPv6 host in a URL is written in brackets, so those are enough to recognize it; IPv4 is
  // parsed.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// "Content-Length": trimmed, optional "+", decimal; anything else (or an overflow) is 0.
std::uint64_t content_length(std::optional<std::string_view> header) {
  if (!header) return 0;
  return parse_plain_u64(utils::trim_unicode_whitespace(*header)).value_or(0);
}

}  // namespace

// The declared destructor also suppresses the implicit move constructor, so moving an S3Config
// copies it, and each copy wipes its own secret.
S3Config::~S3Config() { wipe(secret_access_key); }

S3Backend::~S3Backend() { wipe(secret_access_key_); }

StorageResult<std::unique_ptr<S3Backend>> new_s3_backend(S3Config config) {
  UrlHandle url;
  if (url.u == nullptr) return std::unexpected(bad_endpoint("out of memory"));
  if (auto rc = curl_url_set(url.u, CURLUPART_URL, config.endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(bad_endpoint(curl_url_strerror(rc)));
  }
  auto scheme = url.get(CURLUPART_SCHEME);
  // The flag used while parsing lets unknown schemes through, so they are refused here.
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return std::unexpected(bad_endpoint("unsupported Url scheme"));
  auto host = url.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected(bad_endpoint("Url is missing the `host`"));

  // The path is brought to exactly one trailing slash before the bucket is added: "/base///"
  // becomes "/base/", then "/base/my-bucket/" in path style.
  std::string path = url.get(CURLUPART_PATH).value_or("/");
  while (!path.empty() && path.back() == '/') path.pop_back();
  path.push_back('/');
  if (config.path_style) {
    // A slash inside the bucket name is encoded too, so the bucket stays one path segment.
    path += percent_encode(config.bucket, false) + "/";
  } else {
    // Virtual-host addressing puts the bucket in front of the host as a DNS label, which an IP
    // address cannot take.
    if (is_ip_literal(*host)) return std::unexpected(bad_endpoint("IP address endpoints need path-style addressing"));
    std::string vhost = config.bucket + "." + *host;
    if (auto rc = curl_url_set(url.u, CURLUPART_HOST, vhost.c_str(), 0); rc != CURLUE_OK) {
      return std::unexpected(bad_endpoint(curl_url_strerror(rc)));
    }
  }
  if (auto rc = curl_url_set(url.u, CURLUPART_PATH, path.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(bad_endpoint(curl_url_strerror(rc)));
  }
  // A null value clears the part. sign appends its own "?" and query, so nothing from the endpoint
  // may remain there.
  curl_url_set(url.u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.u, CURLUPART_FRAGMENT, nullptr, 0);

  std::unique_ptr<S3Backend> backend(new S3Backend());
  // Read back after the change above, so that it includes the bucket label in virtual-host style.
  auto final_host = url.get(CURLUPART_HOST).value_or("");
  auto port = url.get(CURLUPART_PORT);
  // The signature covers the host header, so this text must equal what the client sends, and
  // clients leave out the scheme's default port. An endpoint on port 9000 keeps ":9000".
  const bool default_port = !port || (*scheme == "http" && *port == "80") || (*scheme == "https" && *port == "443");
  backend->host_header_ = default_port ? final_host : final_host + ":" + *port;
  backend->origin_ = *scheme + "://" + backend->host_header_;
  backend->bucket_path_ = url.get(CURLUPART_PATH).value_or(path);
  backend->bucket_url_ = backend->origin_ + backend->bucket_path_;
  backend->bucket_ = config.bucket;
  std::string_view region = utils::trim_unicode_whitespace(config.region);
  backend->region_ = region.empty() ? std::string(kDefaultRegion) : config.region;
  backend->access_key_id_ = config.access_key_id;
  backend->secret_access_key_ = std::move(config.secret_access_key);
  std::string_view prefix = config.prefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // "/a/b/" and "a/b" both give "a/b/", while "///" gives an empty prefix instead of a lone slash.
  if (!prefix.empty()) backend->key_prefix_ = std::string(prefix) + "/";
  backend->listing_limits_ = config.listing_limits;
  backend->clock_ = config.clock != nullptr ? config.clock : &platform::system_clock();

  // The agent gets the endpoint's own host, without the bucket label and without IPv6 brackets.
  std::string agent_host = *host;
  if (agent_host.size() >= 2 && agent_host.front() == '[') agent_host = agent_host.substr(1, agent_host.size() - 2);
  backend->agent_ = build_http_agent(AgentOptions{config.use_env_proxy, config.skip_cert_verify, agent_host,
                                                  config.cancel, config.limits, std::move(config.exchange_source)},
                                     config.env);
  return backend;
}

// path must already be percent-encoded, because the same text is signed as the canonical URI and
// placed in the URL; a difference between the two would invalidate the signature. The clock is
// read on each call, so the 3600 seconds run from the moment of signing.
std::string S3Backend::sign(std::string_view method, std::string_view path,
                            std::vector<std::pair<std::string, std::string>> query) const {
  PresignInput in;
  in.method = method;
  in.host = host_header_;
  in.canonical_uri = path;
  in.query = std::move(query);
  in.region = region_;
  in.service = "s3";
  in.access_key_id = access_key_id_;
  in.secret_access_key = secret_access_key_;
  in.unix_time = clock_->unix_seconds();
  in.expires_seconds = 3600;
  return origin_ + std::string(path) + "?" + presign_query(in);
}

std::string S3Backend::signed_object_url(std::string_view method, std::string_view key) const {
  // The prefix and key are encoded together with slashes kept: prefix "pre/" and key "dir/a b+c"
  // end in "pre/dir/a%20b%2Bc".
  return sign(method, bucket_path_ + percent_encode(key_prefix_ + std::string(key), true), {});
}

// Collects all pages or fails as a whole; a partial listing is never returned, since a caller
// could take the absent keys for deleted objects.
StorageResult<std::vector<ObjectEntry>> S3Backend::list(std::string_view prefix) {
  static constexpr std::string_view kContext = "S3 list";
  const std::string listing_prefix = key_prefix_ + std::string(prefix);
  std::vector<ObjectEntry> entries;
  std::optional<std::string> token;
  std::set<std::string> seen_tokens;
  ListingBound bound(listing_limits_);
  while (true) {
    if (agent_->cancelled()) return std::unexpected(cancelled_error(kContext));
    // Counted before sending, so with max_requests = 7 seven pages are asked for and the eighth is
    // refused.
    if (auto over = bound.add_request(); over != ListingOverflow::None)
      return std::unexpected(s3_list_unreadable(listing_overflow_text(over)));
    // Rebuilt for each page because signing consumes it. The url encoding type makes the store
    // send keys encoded, which is why they are decoded below.
    std::vector<std::pair<std::string, std::string>> query = {
        {"list-type", "2"}, {"encoding-type", "url"}, {"prefix", listing_prefix}};
    if (token) query.emplace_back("continuation-token", *token);
    HttpRequest request{.method = "GET",
                        .url = sign("GET", bucket_path_, std::move(query)),
                        .keep_body = true,
                        .body_cap = kListPageCap};
    auto response = send_request(*agent_, request, kContext);
    if (!response) return std::unexpected(response.error());
    // A page cut at the cap is incomplete, so it is refused before parsing.
    if (response->body_capped) return std::unexpected(s3_list_unreadable(net_text::kReplyTooLong));
    auto page = parse_s3_list_page(utils::as_text(response->body));
    if (!page) return std::unexpected(s3_list_unreadable(page.error()));
    for (const auto& item : page->contents) {
      // The bound sees the key as sent, before decoding and before the prefix check, so skipped
      // objects count as well.
      if (auto over = bound.add_object(item.key); over != ListingOverflow::None)
        return std::unexpected(s3_list_unreadable(listing_overflow_text(over)));
      std::string key = form_decode_lossy(item.key);
      // The substr below relies on this check: it drops key_prefix_.size() characters to give a
      // key relative to the prefix.
      if (!key.starts_with(key_prefix_)) continue;
      entries.push_back({key.substr(key_prefix_.size()), item.size, parse_rfc3339(item.last_modified)});
    }
    if (!page->next_continuation_token) {
      // More objects are promised but there is no token to ask for them, so the entries so far
      // cannot be passed off as complete.
      if (page->is_truncated) return std::unexpected(s3_list_unreadable(net_text::kS3ListTruncatedWithoutToken));
      return entries;
    }
    // A listing that hands out a cursor it gave before would never end.
    if (!seen_tokens.insert(*page->next_continuation_token).second) {
      return std::unexpected(StorageError::fatal(std::string(net_text::kS3ListTokenStuck)));
    }
    // Cursors are kept in seen_tokens, so their bytes count towards the same limit as key text.
    if (auto over = bound.add_key_text(*page->next_continuation_token); over != ListingOverflow::None)
      return std::unexpected(s3_list_unreadable(listing_overflow_text(over)));
    token = std::move(page->next_continuation_token);
  }
}

StorageResult<std::optional<utils::Bytes>> S3Backend::get(std::string_view key) { return body_of(fetch(key, nullptr)); }

StorageResult<bool> S3Backend::get_into(std::string_view key, const ByteSink& sink) { return found(fetch(key, &sink)); }

// Shared by get and get_into, which differ in the sink. NotFound becomes an empty result, so
// callers can tell a missing object from a failed request.
FetchedObject S3Backend::fetch(std::string_view key, const ByteSink* sink) {
  const std::string context = "S3 GET " + std::string(key);
  HttpRequest request{
      .method = "GET", .url = signed_object_url("GET", key), .object_transfer = true, .keep_body = true};
  if (sink) request.body_sink = *sink;
  auto response = send_request(*agent_, request, context);
  if (!response) {
    if (response.error().kind == StorageError::Kind::NotFound) return std::nullopt;
    return std::unexpected(response.error());
  }
  return std::move(*response);
}

StorageResult<void> S3Backend::put(std::string_view key, utils::ByteView bytes) {
  const std::string context = "S3 PUT " + std::string(key);
  HttpRequest request{.method = "PUT",
                      .url = signed_object_url("PUT", key),
                      .body = bytes,
                      .object_transfer = true,
                      .keep_body = false};
  auto response = send_request(*agent_, request, context);
  if (!response) return std::unexpected(response.error());
  return {};
}

StorageResult<void> S3Backend::remove(std::string_view key) {
  const std::string context = "S3 DELETE " + std::string(key);
  HttpRequest request{.method = "DELETE", .url = signed_object_url("DELETE", key), .keep_body = false};
  auto response = send_request(*agent_, request, context);
  // An object that is already gone counts as removed, so a repeated delete succeeds.
  if (!response && response.error().kind != StorageError::Kind::NotFound) return std::unexpected(response.error());
  return {};
}

// Builds the entry from the HEAD reply's headers. The key is returned as the caller gave it,
// without the prefix; a missing Content-Length gives size 0, and a missing Last-Modified leaves
// the time empty.
StorageResult<std::optional<ObjectEntry>> S3Backend::stat(std::string_view key) {
  const std::string context = "S3 HEAD " + std::string(key);
  HttpRequest request{.method = "HEAD", .url = signed_object_url("HEAD", key), .keep_body = false};
  auto response = send_request(*agent_, request, context);
  if (!response) {
    if (response.error().kind == StorageError::Kind::NotFound) return std::nullopt;
    return std::unexpected(response.error());
  }
  std::optional<std::int64_t> modified;
  if (auto lm = response->header("Last-Modified")) modified = parse_http_date(utils::trim_unicode_whitespace(*lm));
  return ObjectEntry{std::string(key), content_length(response->header("Content-Length")), modified};
}

}  // namespace drel::sync
