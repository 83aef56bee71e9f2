/*
 * Drives the OAuth client through a ScriptedTransport: a test queues replies with then(), calls
 * one client function, then checks the value or LoginError it returns and, through sent(), the
 * request that went out. Queued replies are used up in call order, so the order of calls within a
 * test matters. Most tables build a new transport for each row, which keeps a failing row from
 * shifting the replies of the next. The expected texts are the Chinese messages written out in
 * full, so a change to a login text or to the client version must be matched here.
 */
#include "drel-sync/net/login/oauth_client.h"

#include <gtest/gtest.h>

#include "drel-sync/net/login/testing/scripted_transport.h"

namespace drel::sync {
namespace {

using testing::http_reply;
using testing::ScriptedTransport;
using testing::unreachable;
using Kind = LoginError::Kind;

// Splices the three values in without JSON escaping, so an argument must not hold a quote or a
// backslash. An empty argument yields a member that is present but empty, which the client treats
// like a missing one.
std::string metadata_json(std::string_view authorize, std::string_view token, std::string_view device) {
  return std::string(R"({"authorization_endpoint":")") + std::string(authorize) + R"(","token_endpoint":")" +
         std::string(token) + R"(","device_authorization_endpoint":")" + std::string(device) + "\"}";
}

// The authorize page sits on another host, which is allowed: only the token and device endpoints
// are compared with the base. The device endpoint differs from the base in letter case and spells
// out port 443, yet counts as the same origin because parsed host and port are compared, not text.
TEST(FetchAuthMetadata, ReadsTheThreeEndpointsFromTheWellKnownDocument) {
  ScriptedTransport transport;
  transport.then(
      http_reply(200, metadata_json("https://id.example.com/authorize", "https://api.example.com/oauth/token",
                                    "https://API.example.com:443/oauth/device")));
  // Both trailing slashes are trimmed before the well-known path is appended; otherwise the URL
  // checked below would contain "///.well-known".
  auto metadata = fetch_auth_metadata("https://api.example.com//", transport);
  ASSERT_TRUE(metadata) << metadata.error().text;
  EXPECT_EQ(metadata->authorization_endpoint, "https://id.example.com/authorize");
  EXPECT_EQ(metadata->token_endpoint, "https://api.example.com/oauth/token");
  // The endpoint comes back as the server spelled it; the comparison of origins does not rewrite
  // it.
  EXPECT_EQ(metadata->device_authorization_endpoint, "https://API.example.com:443/oauth/device");
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, "https://api.example.com/.well-known/oauth-authorization-server");
  EXPECT_EQ(sent[0].header("X-Drel-Client"), "windows/0.136.0");
  EXPECT_EQ(sent[0].header("X-Drel-Format-Level"), "2");
  // Discovery happens before any token exists, so the request must carry no credentials.
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

TEST(FetchAuthMetadata, PolicyAndShapeFailures) {
  // An insecure endpoint and a foreign host share this one text, so the message alone does not
  // tell which of the two checks refused the metadata.
  const std::string unsafe = "官方同步 登录: 授权服务器元数据的端点不安全";
  const struct {
    std::string base;
    HttpExchange reply;
    // None means the metadata must be accepted.
    std::optional<LoginError> error;
  } cases[] = {
      // Token endpoint on another host, or the same host with another port.
      {"https://api.example.com",
       http_reply(200,
                  metadata_json("https://a.example.com/x", "https://evil.example.com/t", "https://api.example.com/d")),
       LoginError::other(unsafe)},
      {"https://api.example.com",
       http_reply(200, metadata_json("https://a.example.com/x", "https://api.example.com:8443/t",
                                     "https://api.example.com/d")),
       LoginError::other(unsafe)},
      {"https://api.example.com",
       http_reply(200,
                  metadata_json("https://a.example.com/x", "https://api.example.com/t", "https://other.example.com/d")),
       LoginError::other(unsafe)},
      // Plain http to a remote authorize page, or a remote plain-http base.
      {"https://api.example.com",
       http_reply(200,
                  metadata_json("http://a.example.com/x", "https://api.example.com/t", "https://api.example.com/d")),
       LoginError::other(unsafe)},
      {"http://api.example.com",
       http_reply(200,
                  metadata_json("https://a.example.com/x", "http://api.example.com/t", "http://api.example.com/d")),
       LoginError::other(unsafe)},
      // Loopback service with its own endpoints on the same port is fine.
      {"http://127.0.0.1:7000",
       http_reply(200, metadata_json("http://127.0.0.1:7000/a", "http://127.0.0.1:7000/t", "http://127.0.0.1:7000/d")),
       std::nullopt},
      // Missing or empty members, the first one missing named.
      {"https://api.example.com", http_reply(200, "[1,2]"),
       LoginError::other("官方同步 登录: 元数据缺少 authorization_endpoint")},
      {"https://api.example.com",
       http_reply(200, metadata_json("https://a.example.com/x", "https://api.example.com/t", "")),
       LoginError::other("官方同步 登录: 元数据缺少 device_authorization_endpoint")},
      {"https://api.example.com", http_reply(200, R"({"authorization_endpoint":"https://a/x","token_endpoint":7})"),
       LoginError::other("官方同步 登录: 元数据缺少 token_endpoint")},
      {"https://api.example.com", http_reply(200, "<html>"), LoginError::other("官方同步 登录: 响应解析失败")},
      {"https://api.example.com", http_reply(404, "{}"), LoginError::other("官方同步 登录: HTTP 404")},
  };
  for (const auto& c : cases) {
    // A new transport per row, so that exactly one reply is waiting for the single GET.
    ScriptedTransport transport;
    transport.then(c.reply);
    auto metadata = fetch_auth_metadata(c.base, transport);
    if (!c.error) {
      EXPECT_TRUE(metadata) << c.base;
    } else {
      ASSERT_FALSE(metadata) << c.base;
      EXPECT_EQ(metadata.error(), *c.error);
    }
  }
}

// No reply is queued, and the test relies on the transport reporting that as a failed transfer.
TEST(FetchAuthMetadata, TransportFailureIsNetwork) {
  ScriptedTransport transport;
  auto metadata = fetch_auth_metadata("https://api.example.com", transport);
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().kind, Kind::Network);
  // Only the prefix is fixed here; what follows is the transport's own error text.
  EXPECT_TRUE(metadata.error().text.starts_with("官方同步 登录: ")) << metadata.error().text;
}

// The state and the device name hold characters that must be escaped: "~" becomes %7E, a space
// becomes "+", "&" becomes %26, and each Chinese character becomes three escaped UTF-8 bytes. An
// unescaped "&" in the device name would start a new parameter.
TEST(BuildAuthorizeUrl, ParametersInOrderFormEncoded) {
  // The verifier and challenge of RFC 7636 appendix B.
  const PkcePair pkce{"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                      pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "st~ate"};
  // Checks the challenge by itself first, so that a hashing error shows up here and not as a
  // mismatch somewhere in the long URL below.
  EXPECT_EQ(pkce.code_challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const LoginClientInfo client{"我的 电脑&1", "windows"};
  // The whole URL is compared, which fixes the order of the parameters as well as their values.
  EXPECT_EQ(build_authorize_url("https://id.example.com/authorize", pkce, loopback_redirect_uri(53682), client),
            "https://id.example.com/authorize?response_type=code&client_id=drelinput"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
            "&state=st%7Eate&scope=sync&device_name=%E6%88%91%E7%9A%84+%E7%94%B5%E8%84%91%261"
            "&platform=windows&client_version=0.136.0&format_level=2");
  // An endpoint that already has a query gets "&", not a second "?".
  const std::string with_query =
      build_authorize_url("https://id.example.com/authorize?tenant=a", pkce, app_redirect_uri(), client);
  EXPECT_TRUE(with_query.starts_with("https://id.example.com/authorize?tenant=a&response_type=code&")) << with_query;
  // The leading and trailing "&" in the search text prove that the redirect is a complete
  // parameter, not part of a longer value.
  EXPECT_NE(with_query.find("&redirect_uri=com.drelinput%3A%2Foauth%2Fcallback&"), std::string::npos) << with_query;
}

TEST(PostTokenForm, SendsTheFormWithItsHeadersAndTheShortTimeout) {
  ScriptedTransport transport;
  // An empty object is enough: post_token_form accepts any reply that reads as JSON and leaves
  // required members to its callers.
  transport.then(http_reply(200, "{}")).then(http_reply(200, "{}"));
  post_token_form("https://api.example.com/t", {{"a b", "c&d"}, {"e", "中"}}, true, transport);
  post_token_form("https://api.example.com/t", {{"x", "y"}}, false, transport);
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://api.example.com/t");
  // Keys are encoded as well as values ("a b" becomes "a+b"), and the pairs keep the order they
  // were given in.
  EXPECT_EQ(sent[0].body, "a+b=c%26d&e=%E4%B8%AD");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("X-Drel-Client"), "windows/0.136.0");
  // The flag turns into a 15 s deadline for the whole request; without it no deadline is passed
  // and the agent's own limits apply.
  EXPECT_EQ(sent[0].deadline, std::chrono::milliseconds(15'000));
  EXPECT_EQ(sent[1].deadline, std::nullopt);
}

// Walks the decision tree of post_token_form. A 2xx reply is JSON or retryable; otherwise a status
// from 500 up is retryable whatever the body says, and a lower one is an OAuth error only if
// "error" is a text. That is why {"error":{"code":"x"}} is rejected with its plain status, and why
// 429 is not retried.
TEST(PostTokenForm, OutcomeTable) {
  // One value for each alternative of TokenReply.
  enum class Shape { Json, OAuthError, Retryable, Rejected };
  const struct {
    HttpExchange reply;
    Shape shape;
    // Not looked at in the Json row, where it stays empty.
    std::string error_or_text;  // the OAuth code, or the carried error's text
    // Compared for OAuth errors only. A description that is not text, like the 7 in the
    // invalid_client row, must arrive as none without spoiling the error code. In the 500 row the
    // description shows up inside error_or_text instead, since the mapped error carries it.
    std::optional<std::string> description = std::nullopt;
  } cases[] = {
      {http_reply(200, R"({"access_token":"t"})"), Shape::Json, ""},
      {http_reply(201, "not json"), Shape::Retryable, "官方同步 登录: 响应解析失败"},
      {http_reply(400, R"({"error":"authorization_pending"})"), Shape::OAuthError, "authorization_pending"},
      {http_reply(400, R"({"error":"slow_down","error_description":"慢点"})"), Shape::OAuthError, "slow_down", "慢点"},
      {http_reply(401, R"({"error":"invalid_client","error_description":7})"), Shape::OAuthError, "invalid_client"},
      {http_reply(400, R"({"error":{"code":"x"}})"), Shape::Rejected, "官方同步 登录: HTTP 400"},
      {http_reply(400, ""), Shape::Rejected, "官方同步 登录: HTTP 400"},
      {http_reply(404, ""), Shape::Rejected, "官方同步 登录: HTTP 404"},
      {http_reply(429, "[]"), Shape::Rejected, "官方同步 登录: HTTP 429"},
      {http_reply(503, ""), Shape::Retryable, "官方同步 登录: HTTP 503"},
      {http_reply(500, R"({"error":"temporarily_unavailable","error_description":"维护中"})"), Shape::Retryable,
       "官方同步 登录: 维护中"},
      {http_reply(502, R"({"error":"device_limit"})"), Shape::Retryable,
       "设备数已满，请到账号中心移除不用的设备后重试"},
  };
  for (const auto& c : cases) {
    ScriptedTransport transport;
    transport.then(c.reply);
    TokenReply reply = post_token_form("https://api.example.com/t", {}, false, transport);
    // Names the row's status when a check fails; the rows that share status 400 must be told apart
    // by the values printed.
    SCOPED_TRACE(c.reply.status);
    switch (c.shape) {
      case Shape::Json:
        // The shape is asserted before std::get, which would throw on the wrong alternative and
        // hide which one was returned.
        ASSERT_TRUE(std::holds_alternative<TokenJson>(reply));
        EXPECT_EQ(std::get<TokenJson>(reply).text("access_token"), "t");
        break;
      case Shape::OAuthError: {
        ASSERT_TRUE(std::holds_alternative<TokenOAuthError>(reply));
        const auto& refusal = std::get<TokenOAuthError>(reply);
        EXPECT_EQ(refusal.error, c.error_or_text);
        EXPECT_EQ(refusal.error_description, c.description);
        break;
      }
      case Shape::Retryable:
        ASSERT_TRUE(std::holds_alternative<TokenRetryable>(reply));
        // Compared through user_text, so a known code such as device_limit is checked by the
        // wording the user gets, even though a 502 makes it retryable.
        EXPECT_EQ(user_text(std::get<TokenRetryable>(reply).error), c.error_or_text);
        break;
      case Shape::Rejected:
        ASSERT_TRUE(std::holds_alternative<TokenRejected>(reply));
        EXPECT_EQ(user_text(std::get<TokenRejected>(reply).error), c.error_or_text);
        break;
    }
  }
}

// Both failures must be retryable so that a polling login survives a brief loss of the network.
TEST(PostTokenForm, TransportFailureAndBodyReadFailureAreRetryableNetworkErrors) {
  ScriptedTransport transport;
  // A success status whose transfer then broke off: the status alone would lead to the JSON
  // parser, but the curl code has to be noticed first.
  HttpExchange cut_short = http_reply(200, "{\"acc");
  cut_short.curl_code = CURLE_RECV_ERROR;
  transport.then(unreachable()).then(cut_short);
  TokenReply failed = post_token_form("https://api.example.com/t", {}, true, transport);
  ASSERT_TRUE(std::holds_alternative<TokenRetryable>(failed));
  EXPECT_EQ(std::get<TokenRetryable>(failed).error.kind, Kind::Network);
  EXPECT_TRUE(std::get<TokenRetryable>(failed).error.text.starts_with("官方同步 登录: "));
  TokenReply cut = post_token_form("https://api.example.com/t", {}, true, transport);
  ASSERT_TRUE(std::holds_alternative<TokenRetryable>(cut));
  EXPECT_EQ(std::get<TokenRetryable>(cut).error.kind, Kind::Network);
  // The extra "读取响应失败" part shows that the reply passed the first transport check and was refused
  // while its body was being read. Reported as a parse failure, it would have kind Other, not
  // Network.
  EXPECT_TRUE(std::get<TokenRetryable>(cut).error.text.starts_with("官方同步 登录: 读取响应失败: "))
      << std::get<TokenRetryable>(cut).error.text;
}

// The reply leaves out "interval", so the 5 seconds expected below are the client's default.
TEST(RequestDeviceCode, SendsTheClientAndReadsTheGrant) {
  ScriptedTransport transport;
  transport.then(http_reply(
      200,
      R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://id.example.com/device","expires_in":600})"));
  auto grant = request_device_code("https://api.example.com/d", {"桌面", "windows"}, transport);
  ASSERT_TRUE(grant) << grant.error().text;
  EXPECT_EQ(grant->device_code, "dc");
  EXPECT_EQ(grant->user_code, "ABCD-EFGH");
  EXPECT_EQ(grant->verification_uri, "https://id.example.com/device");
  EXPECT_EQ(grant->interval, 5u);
  EXPECT_EQ(grant->expires_in, 600u);
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            "client_id=drelinput&scope=sync&device_name=%E6%A1%8C%E9%9D%A2&platform=windows&client_version=0.136.0"
            "&format_level=2");
  // Asking for the code is a single request, not a poll, so the short timeout is not used.
  EXPECT_EQ(sent[0].deadline, std::nullopt);
}

// A bad interval is replaced while a bad expiry is an error: 0, -2, 2.5 and the text "7" all give
// 5 seconds, but an expiry that is absent or -1 fails the request. An expiry of 0 is a valid whole
// number and is accepted, as the first row shows.
TEST(RequestDeviceCode, IntervalDefaultsAndMissingFields) {
  // Members without the enclosing braces, so that each row can append its own interval and expiry.
  const std::string fields = R"("device_code":"dc","user_code":"u","verification_uri":"https://id.example.com/d")";
  const struct {
    std::string body;
    std::optional<std::uint64_t> interval;  // none: an error
    // The first unusable member is named, in the order device_code, user_code, verification_uri,
    // expires_in. The bare JSON text in the last row has no members at all and so names
    // device_code.
    std::string error = "";
  } cases[] = {
      {"{" + fields + R"(,"interval":3,"expires_in":0})", 3},
      {"{" + fields + R"(,"interval":0,"expires_in":9})", 5},
      {"{" + fields + R"(,"interval":-2,"expires_in":9})", 5},
      {"{" + fields + R"(,"interval":2.5,"expires_in":9})", 5},
      {"{" + fields + R"(,"interval":"7","expires_in":9})", 5},
      {"{" + fields + R"(,"interval":4})", std::nullopt, "官方同步 登录: 设备码响应缺少 expires_in"},
      {"{" + fields + R"(,"expires_in":-1})", std::nullopt, "官方同步 登录: 设备码响应缺少 expires_in"},
      {R"({"device_code":"dc","user_code":"","verification_uri":"https://id.example.com/d","expires_in":9})",
       std::nullopt, "官方同步 登录: 设备码响应缺少 user_code"},
      {R"("text")", std::nullopt, "官方同步 登录: 设备码响应缺少 device_code"},
  };
  for (const auto& c : cases) {
    ScriptedTransport transport;
    transport.then(http_reply(200, c.body));
    auto grant = request_device_code("https://api.example.com/d", {"n", "windows"}, transport);
    if (c.interval) {
      ASSERT_TRUE(grant) << c.body;
      EXPECT_EQ(grant->interval, *c.interval) << c.body;
    } else {
      ASSERT_FALSE(grant) << c.body;
      EXPECT_EQ(grant.error(), LoginError::other(c.error)) << c.body;
    }
  }
}

// What the server sends into the status and the reply is bounded and checked: an over-long text
// makes the reply malformed, a page of the wrong kind is not offered, and a huge expiry is read
// as one year instead of overflowing the expiry time.
TEST(RequestDeviceCode, ShownTextsAreBoundedAndThePageAndExpiryChecked) {
  // The expiry is spliced in without quotes, so it reaches the parser as a number; passing it as
  // text here also lets a row write the largest 64-bit value digit by digit.
  const auto body = [](std::string user_code, std::string uri, std::string expires_in) {
    return R"({"device_code":"dc","user_code":")" + user_code + R"(","verification_uri":")" + uri +
           R"(","expires_in":)" + expires_in + "}";
  };
  const std::string page = "https://id.example.com/device";
  const std::string malformed = "官方同步 登录: 响应解析失败";
  // A page that is present but of a refused kind gets the same message as a missing one.
  const std::string no_page = "官方同步 登录: 设备码响应缺少 verification_uri";
  // The limit is 1024, tested on both sides. The page has 29 characters, so "?" and 994 "q" make
  // exactly 1024, and one more "q" makes the reply malformed. Plain http is accepted for the
  // loopback address only, and a user name in the URL is refused. For the expiry, 365 * 86400 =
  // 31536000 is kept, and 31536001 is cut down to it.
  const struct {
    std::string body;
    std::uint64_t expires_in = 0;  // on success
    std::string error = "";
  } cases[] = {
      {body(std::string(1024, 'A'), page, "600"), 600},
      {body(std::string(1025, 'A'), page, "600"), 0, malformed},
      {body("ABCD", page + "?" + std::string(1024 - page.size() - 1, 'q'), "600"), 600},
      {body("ABCD", page + "?" + std::string(1024 - page.size(), 'q'), "600"), 0, malformed},
      {body("ABCD", "http://id.example.com/device", "600"), 0, no_page},
      {body("ABCD", "https://user:pw@id.example.com/device", "600"), 0, no_page},
      {body("ABCD", "javascript:alert(1)", "600"), 0, no_page},
      {body("ABCD", "http://127.0.0.1:8080/device", "600"), 600},
      {body("ABCD", page, "31536000"), 31'536'000},
      {body("ABCD", page, "31536001"), 31'536'000},
      {body("ABCD", page, "18446744073709551615"), 31'536'000},
  };
  for (const auto& c : cases) {
    ScriptedTransport transport;
    transport.then(http_reply(200, c.body));
    auto grant = request_device_code("https://api.example.com/d", {"n", "windows"}, transport);
    if (c.error.empty()) {
      ASSERT_TRUE(grant) << c.body << ": " << grant.error().text;
      EXPECT_EQ(grant->expires_in, c.expires_in) << c.body;
    } else {
      ASSERT_FALSE(grant) << c.body;
      // Prints only the start of the body, as some rows are over a thousand characters long.
      EXPECT_EQ(grant.error(), LoginError::other(c.error)) << c.body.substr(0, 80);
    }
  }
}

// A reply that is not UTF-8 text cannot be read: it is never repaired into other characters
// and taken. A successful one is a read failure; an error body that cannot be read is no body.
TEST(LoginReplies, BytesThatAreNotUtf8AreNeverRepaired) {
  // Kind Network, unlike a body that is valid text but not JSON, which gives Other.
  const LoginError unreadable = LoginError::network("官方同步 登录: 读取响应失败: stream did not contain valid UTF-8");
  {
    ScriptedTransport transport;
    // The bad byte sits in a member the client does not use, and the three endpoints are all good:
    // the body is checked as a whole before it is parsed. Dropping the first character of
    // metadata_json removes its "{", so its members continue the object opened here.
    transport.then(http_reply(
        200, "{\"x\":\"\xFF\"," +
                 metadata_json("https://id.example.com/a", "https://api.example.com/t", "https://api.example.com/d")
                     .substr(1)));
    auto metadata = fetch_auth_metadata("https://api.example.com", transport);
    ASSERT_FALSE(metadata);
    EXPECT_EQ(metadata.error(), unreadable);
  }
  {
    ScriptedTransport transport;
    // 0xC3 opens a two-byte sequence, but a quote follows it. Repairing it would produce an
    // account id the server did not send.
    transport.then(http_reply(200, "{\"access_token\":\"tok\",\"account_id\":\"acc\xC3\"}"));
    TokenReply reply = post_token_form("https://api.example.com/t", {}, false, transport);
    ASSERT_TRUE(std::holds_alternative<TokenRetryable>(reply));
    EXPECT_EQ(std::get<TokenRetryable>(reply).error, unreadable);
  }
  {
    ScriptedTransport transport;
    // Outside 2xx the body only serves to explain the refusal, so an unreadable one falls back to
    // the status, and the result is a rejection that is not retried.
    transport.then(http_reply(400, "{\"error\":\"invalid_grant\xFE\"}"));
    TokenReply reply = post_token_form("https://api.example.com/t", {}, false, transport);
    ASSERT_TRUE(std::holds_alternative<TokenRejected>(reply));
    EXPECT_EQ(std::get<TokenRejected>(reply).error, LoginError::other("官方同步 登录: HTTP 400"));
  }
}

// A reply the transport stopped reading at its cap is malformed, whatever its status.
TEST(PostTokenForm, AReplyCutAtTheCapIsMalformed) {
  const LoginError malformed = LoginError::other("官方同步 登录: 响应解析失败");
  // The body is complete and holds both a token and an error code, so only the cap flag can make
  // it malformed. Ignoring the flag would yield a grant for 200 and access_denied for 400. The
  // statuses take separate branches (200 and 503 retryable, 400 rejected), and exchange_code
  // reduces them to the same carried error.
  for (long status : {200L, 400L, 503L}) {
    HttpExchange capped = http_reply(status, R"({"access_token":"tok","account_id":"acc","error":"access_denied"})");
    capped.body_capped = true;
    ScriptedTransport transport;
    transport.then(capped);
    EXPECT_EQ(exchange_code("https://a/t", "c", "r", "v", transport).error(), malformed) << status;
  }
}

// Two ways through reply_error: a refusal with an OAuth code is mapped to its own kind of error,
// while one without a readable body hands on the error made from its status.
TEST(RequestDeviceCode, RefusalsMapToLoginErrors) {
  ScriptedTransport transport;
  transport.then(http_reply(400, R"({"error":"client_outdated"})")).then(http_reply(403, "nope"));
  auto outdated = request_device_code("https://api.example.com/d", {"n", "windows"}, transport);
  ASSERT_FALSE(outdated);
  EXPECT_EQ(outdated.error(), LoginError::client_outdated("请把岚墨输入法更新到最新版本后再登录"));
  auto rejected = request_device_code("https://api.example.com/d", {"n", "windows"}, transport);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), LoginError::other("官方同步 登录: HTTP 403"));
}

// The extra token_type member is ignored. The form must repeat the redirect URI of the authorize
// request, here encoded, and "the code" shows that the code is encoded too.
TEST(ExchangeCode, SendsTheCodeGrantAndReadsTheToken) {
  ScriptedTransport transport;
  transport.then(http_reply(200, R"({"access_token":"tok","account_id":"acc","token_type":"Bearer"})"));
  auto grant =
      exchange_code("https://api.example.com/t", "the code", "http://127.0.0.1:1/callback", "verifier", transport);
  ASSERT_TRUE(grant) << grant.error().text;
  EXPECT_EQ(grant->access_token, "tok");
  EXPECT_EQ(grant->account_id, "acc");
  EXPECT_EQ(transport.sent().at(0).body,
            "grant_type=authorization_code&code=the+code&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback"
            "&client_id=drelinput&code_verifier=verifier");
}

// The first reply pairs a 4096-character token with an account id of exactly 1024 and must pass;
// the second makes the id one character longer and fails, although its token is short.
TEST(ExchangeCode, AnAccountIdLongerThanAnyShownTextIsMalformed) {
  ScriptedTransport transport;
  transport
      .then(http_reply(200, R"({"access_token":")" + std::string(4096, 't') + R"(","account_id":")" +
                                std::string(1024, 'a') + R"("})"))
      .then(http_reply(200, R"({"access_token":"tok","account_id":")" + std::string(1025, 'a') + R"("})"));
  auto long_token = exchange_code("https://a/t", "c", "r", "v", transport);
  ASSERT_TRUE(long_token) << long_token.error().text;  // tokens are never shown: no bound
  EXPECT_EQ(exchange_code("https://a/t", "c", "r", "v", transport).error(),
            LoginError::other("官方同步 登录: 响应解析失败"));
}

// Three replies are queued for four calls, in the order of the checks below.
TEST(ExchangeCode, ErrorsOfTheReply) {
  ScriptedTransport transport;
  transport.then(http_reply(400, R"({"error":"access_denied"})"))
      .then(http_reply(200, R"({"access_token":"","account_id":"acc"})"))
      .then(http_reply(200, R"({"access_token":"tok"})"));
  EXPECT_EQ(exchange_code("https://a/t", "c", "r", "v", transport).error(), LoginError::of(Kind::AccessDenied));
  const LoginError missing = LoginError::other("官方同步 登录: 令牌响应缺少 access_token / account_id");
  // An empty token and an absent account id give the same message, which names both members.
  EXPECT_EQ(exchange_code("https://a/t", "c", "r", "v", transport).error(), missing);
  EXPECT_EQ(exchange_code("https://a/t", "c", "r", "v", transport).error(), missing);
  // The queue is empty by now, so this call fails in transport. The retryable reply still reaches
  // the caller as a plain error of kind Network, because exchange_code itself does not retry.
  EXPECT_EQ(exchange_code("https://a/t", "c", "r", "v", transport).error().kind, Kind::Network);
}

}  // namespace
}  // namespace drel::sync
