/*
 * Pins down how an error reply is read and what the refused call then means. The parsing tests
 * look at parse_service_error alone, while the classification tests chain it with
 * classify_service_error through one helper, so a change in either step can show up there. Many
 * outcomes are compared as whole ServiceFailure values, so the variant alternative counts as well
 * as its contents.
 */
#include "drel-sync/net/official/service_error.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

using Kind = StorageError::Kind;

// Uses the same status for both steps and the fixed context "ctx", which is why expected texts
// below start with "ctx: " wherever the context is used.
ServiceFailure classify(long status, std::string_view body, std::optional<std::string_view> retry_header = {}) {
  return classify_service_error(status, parse_service_error(status, utils::as_bytes(body), retry_header), "ctx");
}

// The pieces are pasted in without JSON escaping, so neither may hold quotes, backslashes or
// control characters. Such a body would not parse, and the test would exercise the status fallback
// instead.
std::string error_json(std::string_view code, std::string_view message) {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" + std::string(message) + "\"}}";
}

TEST(ParseServiceError, ReadsTheErrorObjectAndFallsBackToTheStatus) {
  EXPECT_EQ(parse_service_error(409, utils::as_bytes(R"({"error":{"code":"x","message":"m","retry_after":4}})"), {}),
            (ServiceError{"x", "m", 4}));
  // Not JSON, not an object, no error object, or members of the wrong type.
  for (std::string_view body : {"<html>busy</html>", "[1]", R"({"code":"x"})", R"({"error":"x"})", ""}) {
    // {"code":"x"} falls back too, because a code counts only inside the "error" object.
    EXPECT_EQ(parse_service_error(502, utils::as_bytes(body), {}), (ServiceError{std::nullopt, "HTTP 502", {}}))
        << body;
  }
  // Members are judged one by one: the number 7 gives no code, null gives way to the status text,
  // and -1 cannot be an unsigned count of seconds.
  EXPECT_EQ(parse_service_error(400, utils::as_bytes(R"({"error":{"code":7,"message":null,"retry_after":-1}})"), {}),
            (ServiceError{std::nullopt, "HTTP 400", {}}));
  // A fraction is dropped, not rounded to 1 or 2.
  EXPECT_EQ(parse_service_error(400, utils::as_bytes(R"({"error":{"retry_after":1.5}})"), {}).retry_after,
            std::nullopt);
}

TEST(ParseServiceError, RetryAfterHeaderCountsOnlyAsAPlainNumberAndOnlyWhenTheBodyHasNone) {
  // Surrounding blanks and one leading plus are tolerated, so " +7 " gives 7, and "0" is a real
  // value distinct from none. The last case exceeds the 64-bit maximum of 18446744073709551615 and
  // gives none instead of wrapping or clamping.
  const struct {
    std::string_view header;
    std::optional<std::uint64_t> want;
  } cases[] = {{"5", 5},
               {" +7 ", 7},
               {"0", 0},
               {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
               {"+", std::nullopt},
               {"", std::nullopt},
               {"-3", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    // The body is empty here, so the header is honoured even without an error object.
    EXPECT_EQ(parse_service_error(429, {}, c.header).retry_after, c.want) << c.header;
  }
  // Both sources give a number, and the body's 2 wins over the header's 9.
  EXPECT_EQ(parse_service_error(429, utils::as_bytes(R"({"error":{"retry_after":2}})"), "9").retry_after, 2u);
}

// The code decides first, whatever the status.
TEST(ClassifyServiceError, CodesFirst) {
  // Several statuses would mean something else on their own. A 503 with an unknown code is
  // transient, for example, yet "bad_request" with 503 must come out fatal, and "quota_exceeded"
  // is recognised even with 200.
  const struct {
    std::string_view code;
    long status;
    StorageError want;
  } cases[] = {
      {"unauthorized", 400, StorageError::login_expired()},  {"client_outdated", 400, StorageError::message("m")},
      {"read_only", 503, StorageError::quota(true)},         {"quota_exceeded", 200, StorageError::quota(false)},
      {"not_found", 500, StorageError::not_found("ctx: m")}, {"too_large", 413, StorageError::fatal("ctx: m")},
      {"invalid_key", 500, StorageError::fatal("ctx: m")},   {"bad_request", 503, StorageError::fatal("ctx: m")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.status, error_json(c.code, "m")), ServiceFailure{c.want}) << c.code;
  }
  // The refusal carries the service's message alone, without the "ctx: " prefix that the fatal
  // errors above have.
  EXPECT_EQ(classify(403, error_json("devices_outdated", "设备 A 太旧")),
            ServiceFailure{ServiceRefusal{"设备 A 太旧"}});
  EXPECT_EQ(classify(400, R"({"error":{"code":"rate_limited","retry_after":3}})"), ServiceFailure{RateLimited{3}});
  // A missing wait is still a rate limit; the caller just gets no number of seconds.
  EXPECT_EQ(classify(400, R"({"error":{"code":"rate_limited"}})"), ServiceFailure{RateLimited{}});
}

TEST(ClassifyServiceError, OutdatedClientKeepsTheServiceWordsUntrimmedUnlessBlank) {
  EXPECT_EQ(classify(426, error_json("client_outdated", "  ")),
            ServiceFailure{StorageError::message("请把岚墨输入法更新到最新版本")});
  EXPECT_EQ(classify(426, error_json("client_outdated", " 请升级 ")),
            ServiceFailure{StorageError::message(" 请升级 ")});
  // With no body the parsed message is "HTTP 426", which is not wording from the service, so the
  // fixed update text replaces it.
  EXPECT_EQ(classify(426, ""), ServiceFailure{StorageError::message("请把岚墨输入法更新到最新版本")});
  // Status 426 means an outdated client even under an unknown code, and the service's message is
  // kept.
  EXPECT_EQ(classify(426, error_json("other", "新版本才行")), ServiceFailure{StorageError::message("新版本才行")});
}

// Then the status, for unknown codes and for replies without one.
TEST(ClassifyServiceError, StatusesSecond) {
  EXPECT_EQ(classify(429, ""), ServiceFailure{RateLimited{}});
  EXPECT_EQ(classify(429, "", "5"), ServiceFailure{RateLimited{5}});
  // The message "m" is dropped, since RateLimited holds only the wait.
  EXPECT_EQ(classify(429, error_json("odd", "m")), ServiceFailure{RateLimited{}});
  EXPECT_EQ(classify(401, ""), ServiceFailure{StorageError::login_expired()});
  EXPECT_EQ(classify(401, error_json("odd", "m")), ServiceFailure{StorageError::login_expired()});
  EXPECT_EQ(classify(500, error_json("odd", "m")), ServiceFailure{StorageError::transient("ctx: m")});
  EXPECT_EQ(classify(502, "<html>bad gateway</html>"), ServiceFailure{StorageError::transient("ctx: HTTP 502")});
  EXPECT_EQ(classify(599, ""), ServiceFailure{StorageError::transient("ctx: HTTP 599")});
  // Without a code, 403 and 404 are transient, while the same 403 with an unknown code is fatal
  // below. A bare 404 does not become not_found; that takes the code "not_found".
  EXPECT_EQ(classify(403, ""), ServiceFailure{StorageError::transient("ctx: HTTP 403")});
  EXPECT_EQ(classify(404, ""), ServiceFailure{StorageError::transient("ctx: HTTP 404")});
  EXPECT_EQ(classify(403, error_json("odd", "m")), ServiceFailure{StorageError::fatal("ctx: m")});
  EXPECT_EQ(classify(400, error_json("odd", "m")), ServiceFailure{StorageError::fatal("ctx: m")});
}

TEST(RateLimitedError, IsTransientWithTheFixedText) {
  EXPECT_EQ(rate_limited_error("官方同步 list"), StorageError::transient("官方同步 list: 请求过于频繁，稍后重试"));
}

// The code and message reach error texts, the status and the log: past 1,024 bytes the reply is
// malformed, whatever the code would have meant (a refusal included).
TEST(ClassifyServiceError, AnOverlongCodeOrMessageIsAMalformedReply) {
  const StorageError malformed = StorageError::transient("ctx: 响应解析失败: 文本过长");
  // One byte over the limit, against exactly at the limit on the next line, so the pair fixes the
  // boundary as inclusive.
  const std::string long_text(1025, 'x');
  const std::string at_limit(1024, 'x');
  // std::get throws when the variant holds another alternative, so a refusal returned here would
  // fail the test.
  EXPECT_EQ(std::get<StorageError>(classify(409, error_json("devices_outdated", long_text))), malformed);
  EXPECT_EQ(std::get<StorageError>(classify(400, error_json("bad_request", long_text))), malformed);
  // The code is measured as well, even when the message is short.
  EXPECT_EQ(std::get<StorageError>(classify(400, error_json(long_text, "m"))), malformed);
  EXPECT_EQ(std::get<ServiceRefusal>(classify(409, error_json("devices_outdated", at_limit))).message, at_limit);
  EXPECT_EQ(std::get<StorageError>(classify(400, error_json("bad_request", at_limit))),
            StorageError::fatal("ctx: " + at_limit));
}

}  // namespace
}  // namespace drel::sync
