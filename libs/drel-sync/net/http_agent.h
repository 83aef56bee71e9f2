#pragma once
// One HTTP agent per backend object (or per host for signed transfers): a configuration
// (time-outs, proxy, TLS) and a pool of reusable connections, shared by every thread that
// holds the handle. Built on libcurl; the environment is read once, when the agent is built.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drel-sync/net/proxy_choice.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  // Whole exchange of ordinary requests.
  std::chrono::milliseconds request_deadline{60'000};
  // Object transfers have no deadline; they fail when less than one byte moved in this long.
  std::chrono::seconds stall_timeout{60};
  // Bodies are read into memory, or handed to a sink, up to this size; a longer body is cut
  // off silently.
  std::uint64_t body_cap = 536'870'912;
};

struct HttpRequest;
struct HttpExchange;
// Answers every request in place of the network, so tests and fuzz targets can play the
// server's part without a socket; the agent then opens no connection.
using HttpExchangeSource = std::function<HttpExchange(const HttpRequest&)>;

struct AgentOptions {
  bool use_env_proxy = true;
  bool skip_cert_verify = false;
  std::string host;  // the request URL's host; only the proxy decision uses it
  // Set by the owner to stop every request at once and send no more; may be null.
  std::shared_ptr<const std::atomic<bool>> cancel;
  HttpLimits limits;
  HttpExchangeSource exchange_source;  // empty: the network

  bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<utils::ByteView> body;
  bool object_transfer = false;  // stall time-out instead of the deadline
  bool keep_body = true;         // false: a successful reply's body is not kept
  // When set (and the body is kept), a successful reply's body is handed here as it arrives
  // instead of into the exchange.
  std::function<void(utils::ByteView)> body_sink;
  // An error reply's body is read too (capped like any body) instead of being released
  // unread: the vendor service explains its refusals there.
  bool keep_error_body = false;
  // The reply may carry a token: its body grows into new blocks only after wiping the old.
  bool reply_holds_secrets = false;
  // A reply known to be small is read up to this, when it is below the agent's cap.
  std::uint64_t body_cap = std::numeric_limits<std::uint64_t>::max();
};

// How a proxy kept a request from reaching its target.
enum class ProxyFailure { None, Unreachable, CredentialsRefused };

// What one exchange produced: a transport failure, or a status with headers and body.
struct HttpExchange {
  int curl_code = 0;        // CURLcode of the transfer
  std::string curl_detail;  // the client's detail message, may be empty
  long status = 0;          // 0 when no response head arrived
  bool head_complete = false;
  bool body_capped = false;  // reading stopped at the body cap
  std::vector<HttpHeader> headers;
  utils::Bytes body;
  // A connection stood (made or reused) and the request began: a later failure is the
  // exchange's, not the connection's.
  bool request_started = false;
  ProxyFailure proxy_failure = ProxyFailure::None;
};

class HttpAgent {
 public:
  HttpAgent(AgentOptions options, std::string proxy);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  HttpExchange perform(const HttpRequest& request);

  const std::string& proxy() const { return proxy_; }
  // The owner's cancel flag is set: work of several requests (a listing) stops before the next.
  bool cancelled() const { return options_.cancelled(); }
  bool skips_cert_verify() const { return options_.skip_cert_verify; }
  // TCP connections opened so far (for benchmarks and connection-reuse tests).
  std::uint64_t connections_opened() const { return connections_opened_.load(); }
  // Connections kept open for reuse (each idle handle holds at most one).
  std::size_t idle_connections() const;

 private:
  // A client handle with the connection it keeps to one origin ("scheme://host:port").
  struct IdleHandle {
    std::string origin;
    void* handle = nullptr;
  };
  HttpExchange exchange_from_source(const HttpRequest& request) const;
  void* acquire_handle(const std::string& origin);
  void release_handle(void* handle, const std::string& origin);

  AgentOptions options_;
  std::string proxy_;
  mutable std::mutex pool_mutex_;
  std::vector<IdleHandle> idle_handles_;
  std::atomic<std::uint64_t> connections_opened_{0};
};

using HttpAgentHandle = std::shared_ptr<HttpAgent>;

// Never fails: an unusable proxy setting is reported on standard error and the agent
// connects directly.
HttpAgentHandle build_http_agent(AgentOptions options, const EnvLookup& env = process_environment());

}  // namespace drel::sync
