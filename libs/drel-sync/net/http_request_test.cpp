/*
 * Pins how statuses and transport failures become StorageErrors, and how those errors read to the
 * user and in the log. No agent or network takes part: the exchanges are built by hand and passed
 * straight to the mapping functions. The tables compare kinds and, in most cases, exact texts, so
 * a changed wording fails here as surely as a changed classification.
 */
#include "drel-sync/net/http_request.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include "drel-sync/errors/storage_error.h"

namespace drel::sync {
namespace {

using Kind = StorageError::Kind;

// The table holds the edges of the 5xx range, 599 being transient and 600 fatal, and its one
// exception, 507. It also has 1xx and 3xx statuses, which are fatal because only 2xx counts as
// success.
TEST(StatusError, FollowsTheStatusTable) {
  const std::pair<long, Kind> cases[] = {
      {401, Kind::Auth},      {403, Kind::Auth},      {404, Kind::NotFound},  {400, Kind::Fatal},
      {405, Kind::Fatal},     {409, Kind::Fatal},     {412, Kind::Fatal},     {413, Kind::Fatal},
      {408, Kind::Transient}, {423, Kind::Transient}, {425, Kind::Transient}, {429, Kind::Transient},
      {500, Kind::Transient}, {501, Kind::Transient}, {502, Kind::Transient}, {503, Kind::Transient},
      {504, Kind::Transient}, {507, Kind::Fatal},     {302, Kind::Fatal},     {304, Kind::Fatal},
      {100, Kind::Fatal},     {600, Kind::Fatal},     {599, Kind::Transient}, {402, Kind::Fatal},
  };
  for (auto [status, kind] : cases) {
    StorageError e = status_error("GET a/b", status);
    EXPECT_EQ(e.kind, kind) << status;
    EXPECT_EQ(e.text, "GET a/b: HTTP " + std::to_string(status));
  }
}

// The two statuses WebDAV gives a meaning of its own travel as reasons, not as the text's end.
TEST(StatusError, NamesConflictAndNotAllowedByReason) {
  using Reason = StorageError::Reason;
  // The statuses without a reason matter as much as the two with one: 400 and 507 are fatal like
  // 409, yet must report None.
  const std::pair<long, Reason> cases[] = {
      {409, Reason::Conflict}, {405, Reason::NotAllowed}, {404, Reason::None},
      {401, Reason::None},     {400, Reason::None},       {507, Reason::None},
  };
  for (auto [status, reason] : cases) EXPECT_EQ(status_error("PUT a", status).reason, reason) << status;
}

TEST(MapTransportError, SplitsFatalTransientAndCertificateFailures) {
  // The braces fill the members in declaration order: code, detail, status, head_complete,
  // body_capped, headers, body. The two left out keep their defaults, so the request counts as not
  // started and no proxy is blamed. Reordering HttpExchange would change what these lines mean.
  HttpExchange refused{CURLE_COULDNT_CONNECT, "Failed to connect", 0, false, false, {}, {}};
  EXPECT_EQ(map_transport_error(refused, "GET k").kind, Kind::Transient);
  EXPECT_EQ(map_transport_error(refused, "GET k").text, "GET k: Connection Failed: Failed to connect");
  // With an empty detail the text falls back on curl's own wording, which can differ between curl
  // versions, so only the kind is checked.
  HttpExchange dns{CURLE_COULDNT_RESOLVE_HOST, "", 0, false, false, {}, {}};
  EXPECT_EQ(map_transport_error(dns, "GET k").kind, Kind::Transient);
  HttpExchange malformed{CURLE_URL_MALFORMAT, "", 0, false, false, {}, {}};
  EXPECT_EQ(map_transport_error(malformed, "GET k").kind, Kind::Fatal);
  HttpExchange scheme{CURLE_UNSUPPORTED_PROTOCOL, "", 0, false, false, {}, {}};
  EXPECT_EQ(map_transport_error(scheme, "GET k").kind, Kind::Fatal);
  HttpExchange cert{
      CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate", 0, false, false, {}, {}};
  StorageError e = map_transport_error(cert, "PUT k");
  EXPECT_EQ(e.kind, Kind::Fatal);
  // For a certificate failure the hint comes first and "PUT k: " only after the opening bracket,
  // unlike the other errors, which start with their context.
  EXPECT_TRUE(
      e.text.starts_with("服务器证书无法验证；自建服务用自签名证书时，可在存储设置里打开「跳过证书验证」（PUT k: "))
      << e.text;
  EXPECT_TRUE(e.text.ends_with("）"));
  // A request the owner's cancel flag stopped is no transport failure: it names the request.
  HttpExchange cancelled{CURLE_ABORTED_BY_CALLBACK, "Callback aborted", 0, true, false, {}, {}};
  EXPECT_EQ(map_transport_error(cancelled, "GET k"), StorageError::cancelled("GET k"));
}

// The text opens with the short name of the failure's kind, whatever words the client has for
// its code; the kind decides whether a retry can help.
TEST(MapTransportError, NamesTheKindOfEachFailure) {
  // Several rows share a curl code and differ only in the other fields, which shows that the code
  // alone does not settle the name. CURLE_OPERATION_TIMEDOUT is "Connection Failed" before the
  // request started and "Network Error" after. CURLE_WEIRD_SERVER_REPLY is "Bad Status" with
  // status 0 and "Bad Header" with status 200. CURLE_COULDNT_CONNECT turns into a proxy failure
  // once the proxy is marked unreachable.
  const struct {
    int code;
    const char* detail;
    long status;
    bool request_started;
    ProxyFailure proxy;
    const char* text;
    Kind kind;
  } cases[] = {
      {CURLE_URL_MALFORMAT, "Port number was not a decimal number", 0, false, ProxyFailure::None,
       "Bad URL: Port number was not a decimal number", Kind::Fatal},
      {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"ftp\" not supported", 0, false, ProxyFailure::None,
       "Unknown Scheme: Protocol \"ftp\" not supported", Kind::Fatal},
      // The reply had no status line at all.
      {CURLE_UNSUPPORTED_PROTOCOL, "Received HTTP/0.9 when not allowed", 0, true, ProxyFailure::None,
       "Bad Status: Received HTTP/0.9 when not allowed", Kind::Transient},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: dav.example.invalid", 0, false, ProxyFailure::None,
       "Dns Failed: Could not resolve host: dav.example.invalid", Kind::Transient},
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9", 0, false, ProxyFailure::None,
       "Connection Failed: Failed to connect to 127.0.0.1 port 9", Kind::Transient},
      {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 15001 milliseconds", 0, false, ProxyFailure::None,
       "Connection Failed: Connection timed out after 15001 milliseconds", Kind::Transient},
      {CURLE_SSL_CONNECT_ERROR, "TLS connect error", 0, false, ProxyFailure::None,
       "Connection Failed: TLS connect error", Kind::Transient},
      {CURLE_OPERATION_TIMEDOUT, "Operation too slow", 0, true, ProxyFailure::None, "Network Error: Operation too slow",
       Kind::Transient},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer", 0, true, ProxyFailure::None,
       "Network Error: Recv failure: Connection reset by peer", Kind::Transient},
      {CURLE_PARTIAL_FILE, "transfer closed with 5 bytes remaining to read", 200, false, ProxyFailure::None,
       "Network Error: transfer closed with 5 bytes remaining to read", Kind::Transient},
      {CURLE_WEIRD_SERVER_REPLY, "Unsupported HTTP version in response", 0, true, ProxyFailure::None,
       "Bad Status: Unsupported HTTP version in response", Kind::Transient},
      {CURLE_WEIRD_SERVER_REPLY, "Header without colon", 200, true, ProxyFailure::None,
       "Bad Header: Header without colon", Kind::Transient},
      {CURLE_TOO_MANY_REDIRECTS, "Maximum (0) redirects followed", 0, true, ProxyFailure::None,
       "Too Many Redirects: Maximum (0) redirects followed", Kind::Transient},
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 3128", 0, false, ProxyFailure::Unreachable,
       "Proxy failed to connect: Failed to connect to 127.0.0.1 port 3128", Kind::Transient},
      {CURLE_PROXY, "SOCKS5: connection refused", 0, false, ProxyFailure::Unreachable,
       "Proxy failed to connect: SOCKS5: connection refused", Kind::Transient},
      {CURLE_RECV_ERROR, "CONNECT tunnel failed, response 407", 0, false, ProxyFailure::CredentialsRefused,
       "Provided proxy credentials are incorrect: CONNECT tunnel failed, response 407", Kind::Transient},
      // A request the agent would not send.
      {CURLE_BAD_FUNCTION_ARGUMENT, "请求方法或请求头含控制字符，未发送", 0, false, ProxyFailure::None,
       "Bad Header: 请求方法或请求头含控制字符，未发送", Kind::Fatal},
  };
  for (const auto& c : cases) {
    // head_complete stays false in each row, even those with status 200, so no expected name here
    // depends on it. The row for CURLE_PARTIAL_FILE has request_started false as well, and its
    // status 200 is what sets it apart from a failed connection.
    HttpExchange exchange{c.code, c.detail, c.status, false, false, {}, {}, c.request_started, c.proxy};
    EXPECT_EQ(transport_error_text(exchange), c.text);
    StorageError error = map_transport_error(exchange, "GET k");
    EXPECT_EQ(error.text, std::string("GET k: ") + c.text);
    EXPECT_EQ(error.kind, c.kind) << c.text;
  }
}

TEST(StorageErrorMessage, GivesOneUserTextPerKind) {
  // Both 409 and 405 carry a reason, but only 409 changes the user text; 405 reads like any other
  // fatal error. The "HTTP 4090" and "HTTP 09" rows guard against matching digits in the text.
  // Auth errors drop their detail, while not-found, transient, fatal and cancelled ones show it in
  // brackets.
  const struct {
    StorageError error;
    std::string user;
  } cases[] = {
      {StorageError::not_found("GET a: HTTP 404"), "找不到远端目录或对象，请检查地址与路径（GET a: HTTP 404）"},
      {StorageError::auth("GET a: HTTP 401"), "认证失败：用户名、密码或访问密钥不正确，或没有读写权限"},
      {StorageError::login_expired(), "登录已失效，请重新登录"},
      {StorageError::transient("x"), "网络不可达或服务暂时不可用，稍后自动重试（x）"},
      {status_error("PUT a", 409), "远端目录不存在或无法创建，请检查地址里的路径（PUT a: HTTP 409）"},
      {status_error("MKCOL a", 405), "远端格式不认识或服务返回异常（MKCOL a: HTTP 405）"},
      {StorageError::fatal("PUT a: HTTP 4090"), "远端格式不认识或服务返回异常（PUT a: HTTP 4090）"},
      {StorageError::fatal("HTTP 09"), "远端格式不认识或服务返回异常（HTTP 09）"},
      {StorageError::quota(false), "云端空间已满，扩容或续费后会自动恢复"},
      {StorageError::quota(true), "官方同步已到期，云端数据只读，扩容或续费后会自动恢复"},
      {StorageError::message(""), ""},
      {StorageError::cancelled("官方同步 list"), "操作已取消（官方同步 list）"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_text(c.error), c.user) << c.error.text;
}

// A server's own words can end like a status or read like the expired login: the user text
// goes by what the error is, never by what its text says.
TEST(StorageErrorMessage, TextsThatLookLikeAReasonAreShownByTheirKind) {
  // The text is word for word that of an expired login, yet an error made with auth() must give
  // the general sign-in message. Only login_expired() yields the other one.
  EXPECT_EQ(user_text(StorageError::auth("登录已失效，请重新登录")),
            "认证失败：用户名、密码或访问密钥不正确，或没有读写权限");
  // Built with fatal() directly, this error has no Conflict reason although its text ends in "HTTP
  // 409". status_error("PUT a", 409) in the table above sets the reason and so gets the message
  // about the remote directory.
  EXPECT_EQ(user_text(StorageError::fatal("官方同步 用量: HTTP 409")),
            "远端格式不认识或服务返回异常（官方同步 用量: HTTP 409）");
  // The log names the kind in front of the raw text, so an expired login shows up as auth, and a
  // 409 as fatal without its reason.
  EXPECT_EQ(log_text(StorageError::login_expired()), "auth: 登录已失效，请重新登录");
  EXPECT_EQ(log_text(status_error("PUT a", 409)), "fatal: PUT a: HTTP 409");
}

TEST(HttpResponse, FindsHeadersWithoutRegardToCase) {
  // One stored name is in lower case and the other in mixed case, so the lookups below show that
  // case is ignored on both sides.
  HttpResponse r{200, {{"content-length", "12"}, {"Last-Modified", "x"}}, {}};
  EXPECT_EQ(r.header("Content-Length"), "12");
  EXPECT_EQ(r.header("LAST-MODIFIED"), "x");
  EXPECT_EQ(r.header("ETag"), std::nullopt);
}

}  // namespace
}  // namespace drel::sync
