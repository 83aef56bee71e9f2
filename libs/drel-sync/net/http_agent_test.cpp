#include "drel-sync/net/http_agent.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// A loopback HTTP server that answers nobody until `together` requests have arrived on
// separate connections, so that many requests are sure to be in flight at once; afterwards
// it answers every request at once and keeps the connections open.
class GatheringServer {
 public:
  explicit GatheringServer(std::size_t together) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe(stop_) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this, together] { serve(together); });
  }
  ~GatheringServer() {
    [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  static bool read_head(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::read(fd, &c, 1) != 1) return false;
      head.push_back(c);
    }
    return true;
  }
  static void answer(int fd) {
    constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // A client that gave up has closed its end: no SIGPIPE for the test.
    [[maybe_unused]] auto written = ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
  }
  void serve(std::size_t together) {
    while (clients_.size() < together) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0 || !read_head(fd)) return;
      clients_.push_back(fd);
    }
    for (int fd : clients_) answer(fd);
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        if (int fd = ::accept(listener_, nullptr, nullptr); fd >= 0) clients_.push_back(fd);
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (read_head(fds[i].fd)) {
          answer(fds[i].fd);
        } else {  // the client closed this connection
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        }
      }
    }
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::vector<int> clients_;
  std::thread thread_;
};

TEST(HttpAgent, KeepsOneIdleConnectionPerHostAfterParallelUse) {
  constexpr std::size_t kParallel = 6;
  GatheringServer server(kParallel);
  auto agent = std::make_shared<HttpAgent>(AgentOptions{false}, "");
  HttpRequest request{"GET", server.url()};
  std::vector<std::thread> threads;
  std::vector<long> statuses(kParallel);
  for (std::size_t i = 0; i < kParallel; ++i) {
    threads.emplace_back([&, i] { statuses[i] = agent->perform(request).status; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(statuses, std::vector<long>(kParallel, 200));
  EXPECT_EQ(agent->connections_opened(), kParallel);
  EXPECT_EQ(agent->idle_connections(), 1u);

  // The one kept connection serves the next request.
  EXPECT_EQ(agent->perform(request).status, 200);
  EXPECT_EQ(agent->connections_opened(), kParallel);
}

// Whoever built the request, a line break or other control character in its method or a
// header would add lines to the request head: nothing is sent, not even a connection opened.
TEST(HttpAgent, RefusesMethodsAndHeadersWithControlCharactersBeforeConnecting) {
  GatheringServer server(1);
  auto agent = build_http_agent(AgentOptions{false, false, "127.0.0.1", nullptr, {}});
  const struct {
    const char* method;
    HttpHeader header;
  } cases[] = {
      {"DELETE /admin HTTP/1.1\r\nHost: internal\r\n\r\nGET", {"X-Ok", "1"}},
      {"GET", {"X-Note", "a\r\nInjected-Line: yes"}},
      {"GET", {"X-Note\r\nInjected-Line", "yes"}},
      {"GET", {"X-Note", std::string("a\0b", 3)}},
      {"GET", {"X-Note", "tab\there"}},
      {"GE\x7fT", {"X-Ok", "1"}},
  };
  for (const auto& c : cases) {
    HttpRequest request{c.method, server.url(), {c.header}};
    const HttpExchange exchange = agent->perform(request);
    EXPECT_NE(exchange.curl_code, 0) << c.method << " " << c.header.name << ": " << c.header.value;
    EXPECT_EQ(exchange.status, 0);
  }
  EXPECT_EQ(agent->connections_opened(), 0u);
  // The same agent sends a clean request.
  HttpRequest clean{"GET", server.url(), {{"X-Ok", "1"}}};
  EXPECT_EQ(agent->perform(clean).status, 200);
}

// Stopping sync or the service must not wait for an ordinary request's deadline: the cancel flag
// ends it in flight, as it ends object transfers.
TEST(HttpAgent, TheCancelFlagEndsAnOrdinaryRequestInFlight) {
  GatheringServer server(2);  // answers nobody until a second request comes
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  AgentOptions options{false};
  options.cancel = cancel;
  options.limits.request_deadline = std::chrono::seconds(10);
  auto agent = build_http_agent(std::move(options));
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->store(true);
  });
  const HttpExchange stopped = agent->perform(HttpRequest{"PROPFIND", server.url()});
  stopper.join();
  EXPECT_EQ(stopped.curl_code, CURLE_ABORTED_BY_CALLBACK) << stopped.curl_detail;
  // Once cancelled, the agent sends nothing more.
  EXPECT_EQ(agent->perform(HttpRequest{"GET", server.url()}).curl_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(agent->connections_opened(), 1u);
  // The server's second request, so it lets go.
  EXPECT_EQ(build_http_agent(AgentOptions{false})->perform(HttpRequest{"GET", server.url()}).status, 200);
}

// A whole reply as an exchange source gives it.
HttpExchange canned_reply(long status, std::string_view body) {
  HttpExchange reply;
  reply.status = status;
  reply.head_complete = true;
  reply.body.assign(body.begin(), body.end());
  return reply;
}

TEST(HttpAgent, AnExchangeSourceAnswersInPlaceOfTheNetwork) {
  std::vector<std::string> asked;
  AgentOptions options{false};
  options.exchange_source = [&asked](const HttpRequest& request) {
    asked.push_back(request.method + " " + request.url);
    return canned_reply(207, "ok");
  };
  // Nothing listens there: only the source can answer.
  auto agent = build_http_agent(std::move(options));
  const HttpExchange reply = agent->perform(HttpRequest{"PUT", "http://127.0.0.1:1/x"});
  EXPECT_EQ(reply.status, 207);
  EXPECT_EQ(reply.body, (utils::Bytes{'o', 'k'}));
  EXPECT_EQ(asked, std::vector<std::string>{"PUT http://127.0.0.1:1/x"});
  EXPECT_EQ(agent->connections_opened(), 0u);
}

// A body sink takes a successful reply's body, from the source as from the network, and
// never an error reply's.
TEST(HttpAgent, ABodySinkTakesOnlyASuccessfulBody) {
  for (long status : {200L, 206L, 404L, 500L}) {
    AgentOptions options{false};
    options.exchange_source = [status](const HttpRequest&) { return canned_reply(status, "body"); };
    auto agent = build_http_agent(std::move(options));
    utils::Bytes sunk;
    HttpRequest request{"GET", "http://127.0.0.1:1/x"};
    request.keep_error_body = true;
    request.body_sink = [&sunk](utils::ByteView piece) { sunk.insert(sunk.end(), piece.begin(), piece.end()); };
    const HttpExchange reply = agent->perform(request);
    const utils::Bytes body{'b', 'o', 'd', 'y'};
    const bool ok = status < 300;
    EXPECT_EQ(sunk, ok ? body : utils::Bytes()) << status;
    EXPECT_EQ(reply.body, ok ? utils::Bytes() : body) << status;
  }
}

// A request's own cap holds its reply's body below the agent's, from the network as from a source.
TEST(HttpAgent, ARequestsCapHoldsItsReplyBelowTheAgentsCap) {
  struct Case {
    std::uint64_t agent_cap, request_cap;
    std::string body;
    bool capped;
  };
  const Case cases[] = {{1, 100, "o", true}, {100, 1, "o", true}, {2, 2, "ok", false}, {100, 100, "ok", false}};
  for (const Case& c : cases) {
    for (bool from_network : {true, false}) {
      std::optional<GatheringServer> server;
      if (from_network) server.emplace(1);
      AgentOptions options{false};
      options.limits.body_cap = c.agent_cap;
      if (!from_network) {
        options.exchange_source = [](const HttpRequest&) { return canned_reply(200, "ok"); };
      }
      auto agent = build_http_agent(std::move(options));
      HttpRequest request{"GET", server ? server->url() : "http://127.0.0.1:1/x"};
      request.body_cap = c.request_cap;
      const HttpExchange reply = agent->perform(request);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(std::string(reply.body.begin(), reply.body.end()), c.body) << c.agent_cap << " " << c.request_cap;
      EXPECT_EQ(reply.body_capped, c.capped) << c.agent_cap << " " << c.request_cap;
    }
  }
}

}  // namespace
}  // namespace drel::sync
