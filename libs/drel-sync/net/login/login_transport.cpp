#include "drel-sync/net/login/login_transport.h"

#include "drel-sync/net/text_fields.h"
#include "drel-sync/net/webdav_url.h"

namespace drel::sync {
namespace {

class SystemLoginTransport final : public LoginTransport {
 public:
  HttpExchange perform(const HttpRequest& request, std::optional<std::chrono::milliseconds> deadline) override {
    AgentOptions options;
    options.use_env_proxy = true;
    options.skip_cert_verify = false;
    options.host = url_host(request.url);
    if (deadline) options.limits.request_deadline = *deadline;
    // Login replies are small; a longer one is refused as malformed, never buffered whole.
    options.limits.body_cap = kLoginReplyCap;
    HttpAgentHandle agent = build_http_agent(std::move(options));
    return agent->perform(request);
  }
};

}  // namespace

LoginTransport& system_login_transport() {
  static SystemLoginTransport transport;
  return transport;
}

}  // namespace drel::sync
