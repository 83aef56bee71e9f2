#pragma once
// The request layer of the vendor service's JSON API: every API call goes through
// `service_request`, which builds the URL and headers, sends the bearer token, reads error
// replies and maps them, and repeats a rate-limited call once. Object contents never pass
// through here (they go to storage URLs the service signs).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/official/service_error.h"
#include "drel-utils/json.h"

namespace drel::sync {

// Waits between a rate-limited call and its one repetition; tests replace it.
using ServiceSleep = std::function<void(std::chrono::seconds)>;
ServiceSleep real_sleep();

struct ServiceConnection {
  std::string base_url;  // no trailing "/"
  std::string access_token;
  HttpAgentHandle agent;
  ServiceSleep sleep = real_sleep();
  ~ServiceConnection();
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A 2xx body, or the service's refusal of a format-level raise.
using ServiceReply = std::variant<utils::Bytes, ServiceRefusal>;

StorageResult<ServiceReply> service_request(const ServiceConnection& connection, std::string_view method,
                                            std::string_view path, const QueryPairs& query,
                                            const std::optional<utils::json::Value>& body, std::string_view context);

// The reply as JSON; a refusal and NotFound become Fatal "{context}: {message}".
StorageResult<utils::json::Value> service_get_json(const ServiceConnection& connection, std::string_view method,
                                                   std::string_view path, const QueryPairs& query,
                                                   const std::optional<utils::json::Value>& body,
                                                   std::string_view context);

// The body as JSON, or Transient "{context}: 响应解析失败: {parser text}".
StorageResult<utils::json::Value> parse_json_body(utils::ByteView body, std::string_view context);

// "X-Drel-Client" and "X-Drel-Format-Level", appended to `headers`.
void add_client_headers(std::vector<HttpHeader>& headers);

// application/x-www-form-urlencoded pairs in the given order ("a=b&c=d").
std::string form_encode_query(const QueryPairs& query);

struct HostPort {
  std::string host;  // lower-cased; empty when the URL has none
  std::optional<std::uint16_t> port;
  bool operator==(const HostPort&) const = default;
};
// None when the trimmed text does not parse as a URL.
std::optional<HostPort> parse_host_port(std::string_view text);

}  // namespace drel::sync
