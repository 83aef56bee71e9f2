/*
 * Runs the login callback server over real loopback sockets, with a scripted transport in place of
 * the token and account services. The client helpers connect, send raw bytes and read until the
 * server closes; the fixture runs the serving loop on its own thread and returns the result
 * through a future. A typical test scripts the service's replies, sends requests, compares the
 * pages with callback_response and then takes the outcome. Taking it waits for the server thread
 * to finish, so checks on the transport's record or on the closed port come after it.
 */
#include "drel-sync/net/login/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "drel-sync/net/login/testing/scripted_transport.h"

namespace drel::sync {
namespace {

using testing::http_reply;
using testing::ScriptedTransport;
using Kind = LoginError::Kind;
using namespace std::chrono_literals;

// A client connection to the listener; reads give up after 10 s so a fault cannot hang.
platform::UniqueFd connect_to(std::uint16_t port) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A failed connect gives an empty descriptor, which is how the tests recognise a port that no
  // longer listens.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  timeval timeout{10, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return socket;
}

void send_text(const platform::UniqueFd& socket, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
    // return; without it SIGPIPE would end the test process. This matters for the oversized
    // requests, which the server may drop before they are sent whole.
    const ssize_t sent = ::send(socket.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    // One send may take just part of the text, so the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything the server sends until it closes the connection.
std::string read_to_end(const platform::UniqueFd& socket) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.get(), chunk, sizeof chunk, 0);
    // A close by the server, a reset and the 10 s timeout all end the text here, so an empty
    // result means that no byte of a reply arrived.
    if (got <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

// The sending side stays open while the reply is read. A request with an unfinished head therefore
// ends when the server gives up on it, not because the client hung up.
std::string request(std::uint16_t port, std::string_view raw) {
  platform::UniqueFd socket = connect_to(port);
  send_text(socket, raw);
  return read_to_end(socket);
}

std::string get(std::uint16_t port, std::string_view target) {
  return request(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n");
}

// A server on its own thread, with a scripted vendor service behind it.
struct RunningServer {
  // The server thread holds a plain pointer to this transport, so the transport must outlive that
  // thread; the destructor sees to it by waiting.
  ScriptedTransport transport;
  std::shared_ptr<LoginCancel> cancel = std::make_shared<LoginCancel>();
  std::uint16_t port = 0;
  std::future<LoginOutcome> outcome;

  // The constructor returns with the server already started. Replies may still be scripted
  // afterwards, as long as that happens before the redirect is sent, because the transport is
  // first used for the code exchange.
  explicit RunningServer(std::chrono::milliseconds read_limit = 2000ms,
                         std::chrono::steady_clock::duration limit = 120s) {
    auto listener = open_callback_listener();
    EXPECT_TRUE(listener) << listener.error();
    port = listener->port;
    CallbackJob job;
    job.listener = std::move(*listener);
    job.deadline = std::chrono::steady_clock::now() + limit;
    job.state = "S";
    job.code_verifier = "verifier";
    job.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    job.token_endpoint = "https://api.example.com/t";
    job.service_base_url = "https://api.example.com";
    job.cancel = cancel;
    job.read_limit = read_limit;
    job.transport = &transport;
    // The job can be moved but not copied. It moves into the lambda, and "mutable" lets the lambda
    // move it on into the server.
    outcome = std::async(std::launch::async,
                         [job = std::move(job)]() mutable { return serve_login_callback(std::move(job)); });
  }
  ~RunningServer() {
    // Cancelling first keeps a test that stopped early from waiting out the 120 s deadline. The
    // future is no longer valid once a test has called get(), hence the check before waiting.
    cancel->cancel();
    if (outcome.valid()) outcome.wait();
  }
  void script_success() {
    // The order is that of the requests: first the code exchange, then the account check. Both
    // replies carry the id "acc", because the login fails when the account does not match the
    // token.
    transport.then(http_reply(200, R"({"access_token":"tok","account_id":"acc"})"))
        .then(http_reply(200, R"({"user":{"id":"acc","email":"x@y.z"}})"));
  }
};

TEST(CallbackResponse, PageHeadAndByteLength) {
  // The message covers both sides of the escaping: "<", "&" and the double quote become entities,
  // while the single quote and the Chinese character pass through. That character takes three
  // bytes in UTF-8, so a Content-Length counted in characters would come out too small.
  const std::string reply = callback_response(400, "a<b & \"c\" '中'");
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>岚墨输入法</title></head>"
      "<body style=\"font-family:sans-serif;text-align:center;padding-top:4em\"><p>a&lt;b &amp; &quot;c&quot; "
      "'中'</p></body></html>";
  EXPECT_EQ(reply, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
  EXPECT_TRUE(callback_response(200, "x").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(callback_response(404, "x").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(OpenCallbackListener, ListensOnLoopbackOnly) {
  auto listener = open_callback_listener();
  ASSERT_TRUE(listener) << listener.error();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Asks the system for the bound address instead of relying on the struct, so the reported port
  // is checked against the real one.
  ASSERT_EQ(::getsockname(listener->socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(listener->port, 0);
  EXPECT_EQ(ntohs(address.sin_port), listener->port);
}

TEST(ServeLoginCallback, TheRightRedirectGetsThePageAndTheLoginCompletes) {
  RunningServer server;
  server.script_success();
  const std::string reply = get(server.port, "/callback?code=the-code&state=S");
  EXPECT_EQ(reply, callback_response(200, "授权完成，可以关闭此页面"));
  // Blocks until the exchange and the account check are done; the page above was sent before
  // either of them.
  LoginOutcome outcome = server.outcome.get();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->access_token, "tok");
  EXPECT_EQ(outcome->account_id, "acc");
  EXPECT_EQ(outcome->account, "x***@y.z");
  const auto sent = server.transport.sent();
  ASSERT_EQ(sent.size(), 2u);
  // The redirect URI has to be repeated in the exchange with the port this run was given,
  // form-encoded: ":" becomes %3A and "/" becomes %2F.
  EXPECT_EQ(sent[0].body, "grant_type=authorization_code&code=the-code&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                              std::to_string(server.port) + "%2Fcallback&client_id=drelinput&code_verifier=verifier");
  // The listener is closed once the redirect arrived.
  EXPECT_FALSE(connect_to(server.port));
}

// One server takes all the requests in turn, so each wrong one also proves that the loop survived
// those before it. Parameters after "#" do not count, which makes that request the same as a bare
// "/callback". A forged state and an absent one get the same page.
TEST(ServeLoginCallback, StrayRequestsAreAnsweredAndTheLoginGoesOn) {
  RunningServer server;
  server.script_success();
  EXPECT_EQ(get(server.port, "/favicon.ico"), callback_response(404, "页面不存在"));
  EXPECT_EQ(get(server.port, "/callback"), callback_response(400, "不是有效的授权回调"));
  EXPECT_EQ(get(server.port, "/callback#code=c&state=S"), callback_response(400, "不是有效的授权回调"));
  const std::string mismatch = callback_response(400, "官方同步 登录: 授权回调校验失败（state 不符）");
  EXPECT_EQ(get(server.port, "/callback?code=c&state=forged"), mismatch);
  EXPECT_EQ(get(server.port, "/callback?code=c"), mismatch);
  EXPECT_EQ(get(server.port, "/callback?code=c&state=S"), callback_response(200, "授权完成，可以关闭此页面"));
  EXPECT_TRUE(server.outcome.get());
}

// The state is right, so the refusal is believed: it gets a 200 page and ends the login. Nothing
// is scripted, and the empty record shows that no exchange was tried.
TEST(ServeLoginCallback, ARefusalIsShownAndEndsTheLogin) {
  RunningServer server;
  EXPECT_EQ(get(server.port, "/callback?error=access_denied&state=S"), callback_response(200, "已取消授权"));
  EXPECT_EQ(server.outcome.get().error(), LoginError::of(Kind::AccessDenied));
  EXPECT_TRUE(server.transport.sent().empty());
}

TEST(ServeLoginCallback, RequestsThatAreNotAGetHeadGetNoReply) {
  // The last request below never finishes its head and is held until the read limit, so 300 ms
  // keeps the test short.
  RunningServer server(300ms);
  server.script_success();
  const std::string bad_requests[] = {
      "POST /callback?code=c&state=S HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "get /callback?code=c&state=S HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",
      "GET /callback?code=\xff&state=S HTTP/1.1\r\n\r\n",
      std::string(9000, 'a'),                                                       // no end of the head within the cap
      "GET /callback?code=c&state=S HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a'),  // likewise
      "GET /callback?code=c&state=S HTTP/1.1\r\n",                                  // the head never ends
  };
  for (const auto& raw : bad_requests) EXPECT_EQ(request(server.port, raw), "") << raw.substr(0, 40);
  // The same server still completes a login after all the bad requests.
  EXPECT_EQ(get(server.port, "/callback?code=c&state=S"), callback_response(200, "授权完成，可以关闭此页面"));
  EXPECT_TRUE(server.outcome.get());
}

// The silent connection is opened first and its 2 s limit is still running when the redirect
// comes. A server that dealt with one connection at a time would make the redirect wait for it.
TEST(ServeLoginCallback, ASilentClientIsDroppedAndDoesNotHoldUpTheRedirect) {
  RunningServer server(2000ms);
  server.script_success();
  platform::UniqueFd silent = connect_to(server.port);
  ASSERT_TRUE(silent);
  // Answered while the silent connection is still open.
  EXPECT_EQ(get(server.port, "/callback?code=c&state=S"), callback_response(200, "授权完成，可以关闭此页面"));
  EXPECT_TRUE(server.outcome.get());
  // The server has finished by now and closed its end, so this read returns without any bytes.
  EXPECT_EQ(read_to_end(silent), "");
}

TEST(ServeLoginCallback, ASlowClientIsCutOffWithoutAReply) {
  RunningServer server(300ms);
  platform::UniqueFd slow = connect_to(server.port);
  // Part of a request line without its end: having sent some bytes does not exempt a client from
  // the limit.
  send_text(slow, "GET /callback?code=c");
  EXPECT_EQ(read_to_end(slow), "");  // closed once its time is up
  server.script_success();
  EXPECT_EQ(get(server.port, "/callback?code=c&state=S"), callback_response(200, "授权完成，可以关闭此页面"));
  EXPECT_TRUE(server.outcome.get());
}

TEST(ServeLoginCallback, ManySilentConnectionsDoNotStopTheLogin) {
  RunningServer server(300ms);
  server.script_success();
  // Holding the descriptors keeps all 100 connections open while the redirect is sent.
  std::vector<platform::UniqueFd> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(connect_to(server.port));
  EXPECT_EQ(get(server.port, "/callback?code=c&state=S"), callback_response(200, "授权完成，可以关闭此页面"));
  EXPECT_TRUE(server.outcome.get());
}

TEST(ServeLoginCallback, CancellingEndsTheWaitAndClosesThePort) {
  RunningServer server;
  // A first answered request proves that the loop is running, so the cancel below interrupts a
  // serving loop and not one that has yet to start.
  EXPECT_EQ(get(server.port, "/favicon.ico"), callback_response(404, "页面不存在"));
  server.cancel->cancel();
  EXPECT_EQ(server.outcome.get().error(), LoginError::of(Kind::Cancelled));
  EXPECT_FALSE(connect_to(server.port));
}

// Runs on the test's own thread, since a cancelled job must return at once. The state, verifier
// and addresses stay empty because no request gets far enough to need them. The port must be
// closed even though nothing was served.
TEST(ServeLoginCallback, CancelledBeforeItStarts) {
  auto listener = open_callback_listener();
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port;
  CallbackJob job;
  job.listener = std::move(*listener);
  job.deadline = std::chrono::steady_clock::now() + 60s;
  job.cancel = std::make_shared<LoginCancel>();
  job.cancel->cancel();
  EXPECT_EQ(serve_login_callback(std::move(job)).error(), LoginError::of(Kind::Cancelled));
  EXPECT_FALSE(connect_to(port));
}

TEST(ServeLoginCallback, TheDeadlineEndsTheLogin) {
  // A limit of zero puts the deadline at the moment the job is built, so it has passed by the time
  // the loop looks at it.
  RunningServer server(2000ms, 0s);
  EXPECT_EQ(server.outcome.get().error(), LoginError::of(Kind::TimedOut));
}

TEST(ServeLoginCallback, AFailedExchangeIsTheOutcome) {
  RunningServer server;
  server.transport.then(http_reply(400, R"({"error":"invalid_grant","error_description":"授权码无效"})"));
  // The browser gets the success page before the code is exchanged, so the rejected code shows up
  // in the outcome alone.
  EXPECT_EQ(get(server.port, "/callback?code=c&state=S"), callback_response(200, "授权完成，可以关闭此页面"));
  LoginOutcome outcome = server.outcome.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(user_text(outcome.error()), "官方同步 登录: 授权码无效");
}

}  // namespace
}  // namespace drel::sync
