/*
 * Replaces the network in login tests: replies queued with then() leave in the same order through
 * perform(), and each request is recorded on the way. One mutex guards both the queue and the
 * record, so calls from several threads do not corrupt them.
 */
#pragma once
// A LoginTransport for tests: answers each request with the next scripted exchange and
// keeps what was sent. Without a script left it answers as an unreachable server.
#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drel-sync/net/login/login_transport.h"
#include "drel-utils/bytes.h"

namespace drel::sync::testing {

struct SentRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> deadline;

  // Matches the name exactly, case included, and returns the first hit; nullopt tells a missing
  // header from an empty one.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.name == name) return h.value;
    }
    return std::nullopt;
  }
};

inline HttpExchange http_reply(long status, std::string_view body = {}) {
  HttpExchange exchange;
  exchange.status = status;
  exchange.head_complete = true;
  exchange.body = utils::Bytes(body.begin(), body.end());
  return exchange;
}

inline HttpExchange unreachable() {
  HttpExchange exchange;
  exchange.curl_code = CURLE_COULDNT_CONNECT;
  return exchange;
}

class ScriptedTransport final : public LoginTransport {
 public:
  ScriptedTransport& then(HttpExchange exchange) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(exchange));
    return *this;
  }

  HttpExchange perform(const HttpRequest& request, std::optional<std::chrono::milliseconds> deadline) override {
    std::lock_guard lock(mutex_);
    // The fields are copied, so a caller that wipes its request afterwards, as revoke_once does,
    // leaves the record readable.
    SentRequest sent{request.method, request.url, request.headers, {}, deadline};
    if (request.body) sent.body = std::string(utils::as_text(*request.body));
    sent_.push_back(std::move(sent));
    // Recording comes first, so requests answered as unreachable still count in sent().
    if (script_.empty()) return unreachable();
    HttpExchange next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t left() const {
    std::lock_guard lock(mutex_);
    return script_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<HttpExchange> script_;
  std::vector<SentRequest> sent_;
};

}  // namespace drel::sync::testing
