/*
 * Checks the redirect parser and the request-line reader with tables of input and expected result.
 * Each parser outcome is flattened to a short string, so one comparison covers both the kind of
 * outcome and what it carries.
 */
#include "drel-sync/net/login/callback_target.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// A readable name of the outcome, with what it carries.
std::string describe(const CallbackOutcome& outcome) {
  if (auto* code = std::get_if<CallbackCode>(&outcome)) return "code:" + code->code;
  if (auto* denied = std::get_if<CallbackDenied>(&outcome)) return "denied:" + user_text(denied->error);
  if (std::holds_alternative<NotCallback>(outcome)) return "not-callback";
  // What remains is StateMismatch; a new alternative in the variant would need its own line above,
  // or it would be reported under this name.
  return "state-mismatch";
}

// The expected state is "S" throughout. The rows fix the precedence: a missing code or error is
// reported before a bad state, a bad state before a refusal, and a refusal before a code. "S%20"
// decodes to "S" and a space and so fails the comparison, while "%zz%4" holds no complete escape
// and stays as written. "%FF" decodes to a byte that is not valid UTF-8 and arrives as the
// replacement character.
TEST(ParseCallbackTarget, DecisionTable) {
  const struct {
    std::string target;
    std::string outcome;
  } cases[] = {
      {"/callback?code=abc&state=S", "code:abc"},
      {"/callback?state=S&code=a%2Bb+c", "code:a+b c"},
      {"http://127.0.0.1:5/callback?code=abc&state=S#frag", "code:abc"},
      {"com.drelinput:/oauth/callback?code=abc&state=S", "code:abc"},
      {"code=abc&state=S", "code:abc"},  // no "?": the whole text is the query
      {"/callback", "not-callback"},
      {"/callback?", "not-callback"},
      {"/callback?code=&state=S", "not-callback"},
      {"/callback?state=S&other=1", "not-callback"},
      {"/callback#code=abc&state=S", "not-callback"},  // after "#" only
      {"/callback?code=abc", "state-mismatch"},
      {"/callback?code=abc&state=s", "state-mismatch"},
      {"/callback?code=abc&state=S%20", "state-mismatch"},
      {"/callback?code=abc&state", "state-mismatch"},
      {"/callback?error=access_denied", "state-mismatch"},
      {"/callback?error=access_denied&state=S", "denied:已取消授权"},
      {"/callback?code=abc&error=access_denied&state=S", "denied:已取消授权"},
      {"/callback?error=&state=S", "denied:官方同步 登录: "},
      {"/callback?error=server_error&error_description=%E5%87%BA%E9%94%99%E4%BA%86&state=S",
       "denied:官方同步 登录: 出错了"},
      {"/callback?code=first&code=second&state=S", "code:second"},
      {"/callback?state=wrong&code=abc&state=S", "code:abc"},
      {"/callback?state=S&code=abc&state=wrong", "state-mismatch"},
      {"/callback?&&code=abc&&state=S&", "code:abc"},
      {"/callback?code=%zz%4&state=S", "code:%zz%4"},
      {"/callback?code=%FF&state=S", "code:\xEF\xBF\xBD"},
      {"/callback?code=a=b&state=S", "code:a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_callback_target(c.target, "S")), c.outcome) << c.target;
}

// The version is not required, so "GET /only" counts. "GET" alone does not borrow a target from
// the next line, and one invalid byte in a later header rejects the whole request.
TEST(GetRequestTarget, OnlyAGetWithATargetCounts) {
  const struct {
    std::string request;
    std::optional<std::string> target;
  } cases[] = {
      {"GET /callback?code=c HTTP/1.1\r\nHost: x\r\n\r\n", "/callback?code=c"},
      {"GET   /a\tHTTP/1.1\r\n\r\n", "/a"},
      {"GET /only\r\n\r\n", "/only"},
      {"GET /x\n\n", "/x"},
      {"  GET /lead HTTP/1.1\r\n\r\n", "/lead"},
      {"GET\r\n\r\n", std::nullopt},
      {"GET \r\n/next HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /callback HTTP/1.1\r\n\r\n", std::nullopt},
      {"get /callback HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /caf\xc3 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /ok HTTP/1.1\r\nX: \xff\r\n\r\n", std::nullopt},  // anywhere in the request
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = get_request_target(c.request);
    // The target is a view into the row's request; it is copied to a string so that it compares
    // with the expected optional.
    EXPECT_EQ(target ? std::optional<std::string>(*target) : std::nullopt, c.target) << c.request;
  }
}

TEST(ParseCallbackTarget, StateMismatchText) {
  EXPECT_EQ(user_text(state_mismatch_error()), "官方同步 登录: 授权回调校验失败（state 不符）");
}

}  // namespace
}  // namespace drel::sync
