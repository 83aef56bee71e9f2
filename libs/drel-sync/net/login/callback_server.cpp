#include "drel-sync/net/login/callback_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "drel-platform/secret_buffer.h"
#include "drel-platform/system_error.h"
#include "drel-sync/net/login/callback_target.h"
#include "drel-sync/net/login/login_account.h"
#include "drel-sync/net/login/oauth_client.h"
#include "drel-sync/net/login/texts.h"
#include "drel-utils/fill.h"

namespace drel::sync {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 1024;
// A request head longer than this is not a browser's redirect.
constexpr std::size_t kHeadCap = 8191;
// The flag and the deadlines are looked at at least this often.
constexpr std::chrono::milliseconds kSlice{200};
constexpr std::chrono::milliseconds kSendTimeout{1000};
// Connections read at the same time. Each costs a descriptor and at most 9 KiB; the rest
// wait in the listen backlog. Serving several at once keeps a local program that opens
// silent connections from holding the redirect back for 2 s each.
constexpr std::size_t kMaxConnections = 32;
// Bytes still queued behind a request are read away before closing, so the close does not
// reset the connection before the browser has read the page.
constexpr std::size_t kDrainCap = 65536;

struct Connection {
  platform::UniqueFd socket;
  std::string buffer;
  SteadyClock::time_point read_deadline;

  Connection(platform::UniqueFd socket, SteadyClock::time_point read_deadline)
      : socket(std::move(socket)), read_deadline(read_deadline) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() { platform::wipe(buffer); }  // a redirect carries the code and the state
};

enum class ReadState { More, HeadComplete, Drop };

// Reads what has arrived. The head is complete at the first empty line.
ReadState read_available(Connection& connection) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::recv(connection.socket.get(), chunk, sizeof chunk, 0);
    if (got > 0) {
      const std::size_t search_from = connection.buffer.size() >= 3 ? connection.buffer.size() - 3 : 0;
      connection.buffer.append(chunk, static_cast<std::size_t>(got));
      platform::wipe({reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
      if (connection.buffer.find("\r\n\r\n", search_from) != std::string::npos) return ReadState::HeadComplete;
      if (connection.buffer.size() > kHeadCap) return ReadState::Drop;
      continue;
    }
    if (got == 0) return ReadState::Drop;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::More;
    return ReadState::Drop;
  }
}

// The reply goes out in blocking mode, bounded by the send time-out.
bool prepare_for_reply(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval timeout{};
  timeout.tv_sec = kSendTimeout.count() / 1000;
  timeout.tv_usec = static_cast<suseconds_t>((kSendTimeout.count() % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

void drain_and_close(Connection& connection) {
  const int socket = connection.socket.get();
  ::shutdown(socket, SHUT_WR);
  char chunk[kReadChunk];
  std::size_t drained = 0;
  while (drained < kDrainCap) {
    const ssize_t got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  connection.socket.reset();
}

// What ends the wait: a code to exchange, or the error the authorization server reported.
using FinalResult = std::variant<CallbackCode, LoginError>;

// Answers one complete request head. A final result ends the server.
std::optional<FinalResult> answer_request(Connection& connection, std::string_view expected_state) {
  const auto request_target = get_request_target(connection.buffer);
  if (!request_target) return std::nullopt;
  const std::string_view target = *request_target;
  const int socket = connection.socket.get();
  if (!prepare_for_reply(socket)) return std::nullopt;

  if (target.substr(0, target.find_first_of("?#")) != "/callback") {
    write_callback_response(socket, 404, login_text::kPageNotFound);
    return std::nullopt;
  }
  CallbackOutcome outcome = parse_callback_target(target, expected_state);
  if (auto* code = std::get_if<CallbackCode>(&outcome)) {
    write_callback_response(socket, 200, login_text::kCallbackDone);
    return FinalResult(std::move(*code));
  }
  if (auto* denied = std::get_if<CallbackDenied>(&outcome)) {
    write_callback_response(socket, 200, user_text(denied->error));
    return FinalResult(std::move(denied->error));
  }
  if (std::holds_alternative<NotCallback>(outcome)) {
    write_callback_response(socket, 400, login_text::kNotACallback);
  } else {
    // A stray or forged request never ends the login: only the expected state does.
    write_callback_response(socket, 400, user_text(state_mismatch_error()));
  }
  return std::nullopt;
}

int poll_timeout_ms(SteadyClock::duration left) {
  const auto capped = std::min<SteadyClock::duration>(left, kSlice);
  if (capped <= SteadyClock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(capped).count());
}

// Takes every connection that waits, as long as there is room. False when accepting failed
// for another reason than an empty queue (out of descriptors, say): the listener then rests
// for one slice instead of waking the loop again at once.
bool accept_waiting(int listener, std::vector<Connection>& connections, SteadyClock::time_point read_deadline) {
  while (connections.size() < kMaxConnections) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int accepted =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    platform::UniqueFd socket(accepted);
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
    connections.emplace_back(std::move(socket), read_deadline);
  }
  return true;
}

struct WaitEnd {
  std::optional<FinalResult> result;  // none: timed out or cancelled
  LoginError::Kind reason = LoginError::Kind::TimedOut;
};

WaitEnd wait_for_redirect(CallbackJob& job, LoginCancel& cancel) {
  const int listener = job.listener.socket.get();
  std::vector<Connection> connections;
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= job.deadline) return {};
    std::erase_if(connections, [now](const Connection& c) { return c.read_deadline <= now; });
    const bool listening = accept_waiting(listener, connections, std::min(job.deadline, now + job.read_limit));

    std::vector<pollfd> polled;
    auto next_due = job.deadline;
    for (const auto& connection : connections) {
      polled.push_back({connection.socket.get(), POLLIN, 0});
      next_due = std::min(next_due, connection.read_deadline);
    }
    if (listening && connections.size() < kMaxConnections) polled.push_back({listener, POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(), poll_timeout_ms(next_due - now));

    if (ready > 0) {
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if (polled[i].revents == 0) continue;
        Connection& connection = connections[i];
        const ReadState state = read_available(connection);
        if (state == ReadState::More) continue;
        if (state == ReadState::HeadComplete) {
          auto result = answer_request(connection, job.state);
          if (connection.socket) drain_and_close(connection);
          if (result) return {std::move(result), {}};
        }
        connection.socket.reset();
      }
      std::erase_if(connections, [](const Connection& c) { return !c.socket; });
    }
    if (cancel.cancelled()) return {std::nullopt, LoginError::Kind::Cancelled};
  }
}

}  // namespace

std::expected<CallbackListener, std::string> open_callback_listener() {
  auto failed = [](int error) {
    return std::unexpected(utils::fill(login_text::kListenFailed, platform::system_error_text(error)));
  };
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return failed(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed(errno);
  if (::listen(socket.get(), 128) != 0) return failed(errno);
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return failed(errno);
  return CallbackListener{std::move(socket), ntohs(address.sin_port)};
}

CallbackJob::~CallbackJob() {
  platform::wipe(state);
  platform::wipe(code_verifier);
}

LoginOutcome serve_login_callback(CallbackJob job) {
  std::shared_ptr<LoginCancel> cancel = job.cancel ? job.cancel : std::make_shared<LoginCancel>();
  if (cancel->cancelled()) return std::unexpected(LoginError::of(LoginError::Kind::Cancelled));
  WaitEnd end = wait_for_redirect(job, *cancel);
  job.listener.socket.reset();
  if (!end.result) return std::unexpected(LoginError::of(end.reason));
  if (auto* error = std::get_if<LoginError>(&*end.result)) return std::unexpected(std::move(*error));

  LoginTransport& transport = *job.transport;
  auto grant = exchange_code(job.token_endpoint, std::get<CallbackCode>(*end.result).code, job.redirect_uri,
                             job.code_verifier, transport);
  if (!grant) return std::unexpected(std::move(grant.error()));
  return finish_with_account_check(job.service_base_url, std::move(*grant), transport);
}

}  // namespace drel::sync
