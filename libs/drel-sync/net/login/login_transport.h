#pragma once
// How the login reaches the network: one HTTP exchange at a time, behind a seam so tests can
// answer in place of the vendor's servers. The real one builds a fresh agent for each
// request's host (environment proxies on, certificate checks always on, whatever the
// storage settings say).
#include <chrono>
#include <optional>

#include "drel-sync/net/http_agent.h"

namespace drel::sync {

class LoginTransport {
 public:
  virtual ~LoginTransport() = default;
  // One exchange. `deadline` bounds the whole request when set; otherwise the agent's own
  // time-outs apply.
  virtual HttpExchange perform(const HttpRequest& request, std::optional<std::chrono::milliseconds> deadline) = 0;
};

LoginTransport& system_login_transport();

}  // namespace drel::sync
