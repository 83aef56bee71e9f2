// The loopback login server reading whole connections: what any local program sends to the
// listener, on up to three connections in a row (the input split at NUL bytes; the first
// byte says which of them close their sending side). A browser's redirect with the right
// state comes last, so the server always has a way to end. Whatever came before it: the
// server ends, answers each request head it read with one whole page, and exchanges at most
// one code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "drel-sync/net/login/callback_server.h"
#include "drel-sync/net/login/testing/scripted_transport.h"
#include "fuzz_input.h"

namespace {

namespace sync = drel::sync;
using drel::platform::UniqueFd;

constexpr std::string_view kRedirect = "GET /callback?code=last&state=S HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  // Closed with a reset: no connection of a run lingers in TIME_WAIT for the next ones.
  const linger abort_on_close{1, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  return socket;
}

// What fits into the socket's buffers now; the server never reads more than 9 KiB anyway.
void send_now(const UniqueFd& socket, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(socket.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string received(const UniqueFd& socket) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

// One status line of the three the server uses, and a body of the length its head gives.
bool whole_page(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 200 ") && !reply.starts_with("HTTP/1.1 400 ") &&
      !reply.starts_with("HTTP/1.1 404 ")) {
    return false;
  }
  const auto head_end = reply.find("\r\n\r\n");
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  const auto length_at = reply.find(kLength);
  if (head_end == std::string_view::npos || length_at == std::string_view::npos || length_at > head_end) return false;
  const std::size_t length = std::stoul(std::string(reply.substr(length_at + kLength.size(), 12)));
  return reply.size() - (head_end + 4) == length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t half_close = data[0];
  const auto parts = drel::fuzz::split_parts(drel::fuzz::as_text(data + 1, size - 1), 3);
  auto listener = sync::open_callback_listener();
  if (!listener) return 0;
  const std::uint16_t port = listener->port;

  std::vector<UniqueFd> clients;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    clients.push_back(connect_to(port));
    if (!clients.back()) return 0;
    send_now(clients.back(), parts[i]);
    if ((half_close >> i) & 1) ::shutdown(clients.back().get(), SHUT_WR);
  }
  clients.push_back(connect_to(port));
  if (!clients.back()) return 0;
  send_now(clients.back(), kRedirect);

  sync::testing::ScriptedTransport transport;
  sync::CallbackJob job;
  job.listener = std::move(*listener);
  job.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  job.state = "S";
  job.code_verifier = "verifier";
  job.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  job.token_endpoint = "https://auth.example/token";
  job.service_base_url = "https://sync.example";
  job.transport = &transport;
  (void)sync::serve_login_callback(std::move(job));

  const auto sent = transport.sent();
  DREL_FUZZ_CHECK(sent.size() <= 1);
  if (!sent.empty()) DREL_FUZZ_CHECK(sent.front().body.find("code=") != std::string::npos);
  for (const UniqueFd& client : clients) {
    const std::string reply = received(client);
    DREL_FUZZ_CHECK(reply.empty() || whole_page(reply));
  }
  return 0;
}
