#pragma once
// The loopback listener of a browser login: a tiny HTTP server on 127.0.0.1 that waits for
// the authorization server's redirect, answers each request with a short HTML page, and
// then exchanges the code and checks the account. It holds up against whatever else on this
// machine connects: every connection gets at most 2 s to send one request head of at most
// 8 KiB, only GET is answered, and a wrong "state" is answered and ignored.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "drel-platform/unique_fd.h"
#include "drel-sync/net/login/login_cancel.h"
#include "drel-sync/net/login/login_outcome.h"
#include "drel-sync/net/login/login_transport.h"

namespace drel::sync {

// A non-blocking TCP listener on 127.0.0.1; closed when the object goes.
struct CallbackListener {
  platform::UniqueFd socket;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 on a port the system chooses. Error: "无法监听本机回调端口: {system error}".
std::expected<CallbackListener, std::string> open_callback_listener();

// What a browser login hands to the server; owned by the login thread.
struct CallbackJob {
  CallbackListener listener;
  std::chrono::steady_clock::time_point deadline;  // the login's start plus 300 s
  std::string state;                               // the PKCE pair's state, expected back in the redirect
  std::string code_verifier;                       // the PKCE pair's verifier, for the exchange
  std::string redirect_uri;                        // exactly the text of the authorize URL
  std::string token_endpoint;
  std::string service_base_url;  // account check and revocation
  std::shared_ptr<LoginCancel> cancel;
  // Time one connection may take to send its request head.
  std::chrono::milliseconds read_limit{2000};
  LoginTransport* transport = &system_login_transport();

  CallbackJob() = default;
  CallbackJob(CallbackJob&&) noexcept = default;
  CallbackJob& operator=(CallbackJob&&) noexcept = default;
  ~CallbackJob();  // wipes the state and the verifier
};

// Serves until a redirect with the right state arrives, the deadline passes (TimedOut) or
// the login is cancelled (Cancelled, noticed within about 200 ms). The listener is closed
// when the loop ends, before the code is exchanged.
LoginOutcome serve_login_callback(CallbackJob job);

// One reply: status 200, 400 or 404 with the message in the page (HTML-escaped).
std::string callback_response(int status, std::string_view message);
// Sends the reply whole on a connected socket; send failures are ignored.
void write_callback_response(int socket, int status, std::string_view message);

}  // namespace drel::sync
