#include "drel-sync/net/login/login_reply.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

std::optional<LoginReply> read(std::string_view body) { return LoginReply::read(utils::as_bytes(body)); }

// Read as the generic parser reads these replies: the last of repeated keys, numbers exactly.
TEST(LoginReply, ReadsTextsAndNumbersAsTheGenericParser) {
  auto reply = read(
      "{\"access_token\":\"t\\u00e9\",\"user_code\":\"A\\ufffd\",\"x\":{\"k\":1,\"k\":2},"
      "\"interval\":5,\"access_token\":\"last\",\"n\":null}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text("access_token"), "last");
  EXPECT_EQ(reply->text("user_code"), "A\xEF\xBF\xBD");
  EXPECT_EQ(reply->plain("interval"), utils::json::Value(5));
  EXPECT_EQ(reply->plain("x"), utils::json::Value::parse(R"({"k":2})"));
  EXPECT_FALSE(reply->text("interval"));  // not a text
  EXPECT_FALSE(reply->text("n"));
  EXPECT_FALSE(reply->text("absent"));
  EXPECT_FALSE(reply->plain("absent"));
}

TEST(LoginReply, OnlyJsonIsRead) {
  // Ill-formed UTF-8 is not read, though its repaired text would parse.
  for (std::string_view body :
       {"", "not json", R"({"a":1} x)", R"({"a":)", "\xEF\xBB\xBF{}", "{\"user_code\":\"A\xFF\"}"}) {
    EXPECT_FALSE(read(body)) << body;
  }
  for (std::string_view body : {R"(["access_token"])", R"("access_token")", "7"}) {
    auto reply = read(body);
    ASSERT_TRUE(reply) << body;
    EXPECT_FALSE(reply->text("access_token")) << body;
  }
}

TEST(LoginReply, TextsStayReadableAfterTheReplyMoves) {
  auto reply = read(R"({"device_code":"a device code long enough for the heap"})");
  ASSERT_TRUE(reply);
  LoginReply moved = std::move(*reply);
  EXPECT_EQ(moved.text("device_code"), "a device code long enough for the heap");
}

}  // namespace
}  // namespace drel::sync
