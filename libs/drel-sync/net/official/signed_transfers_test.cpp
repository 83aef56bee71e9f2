/*
 * Covers the signing request body, the reading of one reply item, and the signature cache. Times
 * are plain numbers handed to the cache, so the expiry tests need no clock and can probe the exact
 * second at which a signature stops being used.
 */
#include "drel-sync/net/official/signed_transfers.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

using utils::json::Value;

TEST(SignRequestBody, GetsAndPutsInOrderWithSortedMembers) {
  auto body = sign_request_body({get_transfer_spec("a"), put_transfer_spec("b", utils::as_bytes("abc"))});
  // The comparison is on the exact text, so member order matters: "key", "md5", "op", "size" is
  // alphabetical. The size 3 and the digest both come from the bytes "abc".
  EXPECT_EQ(utils::json::dump_compact(body),
            R"({"items":[{"key":"a","op":"get"},{"key":"b","md5":"kAFQmDzST7DWlj99KOF/cg==","op":"put","size":3}]})");
}

TEST(ReadSignedRequest, UpperCasesTheMethodAndKeepsOnlyTextAndNumberHeaders) {
  auto item = Value::parse(R"({"url":"http://s/x?sig=1","method":"put","expires_at":"2030-01-01T00:00:00Z",
      "headers":{"b-num":12,"a-text":"v","c-true":true,"d-null":null,"e-obj":{},"Content-Length":3}})");
  auto read = read_signed_request(item, "ctx");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->method, "PUT");
  // Six headers go in and three survive: true, null and the object are dropped. Names sort by byte
  // value, so the capital "C" comes before "a" and "b".
  ASSERT_EQ(read->headers.size(), 3u);
  EXPECT_EQ(read->headers[0].name, "Content-Length");  // dropped later, at sending time
  EXPECT_EQ(read->headers[1].name, "a-text");
  EXPECT_EQ(read->headers[2].name, "b-num");
  EXPECT_EQ(read->headers[2].value, "12");
  EXPECT_EQ(read->expires_at, 1893456000);
  // An unusable expiry does not fail the reply; it reads as no expiry.
  EXPECT_EQ(read_signed_request(Value::parse(R"({"url":"u","method":"GET","expires_at":-5})"), "c")->expires_at,
            std::nullopt);
  for (const char* bad : {R"({"url":"u"})", R"({"method":"GET"})", R"({"url":1,"method":"GET"})", "[]"}) {
    auto failed = read_signed_request(Value::parse(bad), "官方同步 签名");
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error(), StorageError::fatal("官方同步 签名: 响应缺少 url / method"));
  }
}

TEST(SignatureCache, ReusesUntilThirtySecondsBeforeExpiry) {
  SignatureCache cache;
  const auto id = get_transfer_spec("k").identity();
  cache.store(id, SignedRequest{"u", "GET", {}, 1000});
  EXPECT_TRUE(cache.usable(id, 1000 - 40));
  // 969 + 30 is 999, still below 1000. One second later the sum equals the expiry, and the
  // signature is refused.
  EXPECT_TRUE(cache.usable(id, 1000 - 31));
  EXPECT_FALSE(cache.usable(id, 1000 - 30));
  EXPECT_FALSE(cache.usable(id, 1000 - 20));
  cache.store(id, SignedRequest{"u", "GET", {}, std::nullopt});
  // Storing again under the same identity replaces the entry, and without an expiry even a far
  // later time is accepted.
  EXPECT_TRUE(cache.usable(id, 1'000'000'000));
  cache.remove(id);
  EXPECT_FALSE(cache.usable(id, 0));
}

TEST(SignatureCache, IdentityIsOpKeyAndContentNotSize) {
  const auto put = put_transfer_spec("k", utils::as_bytes("one"));
  auto same_content = put;
  // Only the size differs now, so equal identities prove that it is left out.
  same_content.size = 99;
  EXPECT_EQ(put.identity(), same_content.identity());
  EXPECT_NE(put.identity(), put_transfer_spec("k", utils::as_bytes("two")).identity());
  EXPECT_NE(put.identity(), get_transfer_spec("k").identity());
}

TEST(SignatureCache, SelectionDropsExpiringEntriesAndRepeatsAndKeepsOrder) {
  SignatureCache cache;
  cache.store(get_transfer_spec("fresh").identity(), SignedRequest{"u", "GET", {}, 1000});
  cache.store(get_transfer_spec("stale").identity(), SignedRequest{"u", "GET", {}, 1020});
  // "stale" and the put of "p" are each listed twice, and each must come back once, at its first
  // position.
  auto kept = cache.purge_and_select(
      {get_transfer_spec("stale"), get_transfer_spec("fresh"), get_transfer_spec("new"), get_transfer_spec("stale"),
       put_transfer_spec("p", utils::as_bytes("x")), put_transfer_spec("p", utils::as_bytes("x"))},
      995);
  std::vector<std::string> keys;
  for (const auto& s : kept) keys.push_back(s.key);
  // "fresh" expires at 1000 too, which is within 30 s of 995: both stored entries go.
  EXPECT_EQ(keys, (std::vector<std::string>{"stale", "fresh", "new", "p"}));
  EXPECT_EQ(cache.size(), 0u);
  cache.store(get_transfer_spec("late").identity(), SignedRequest{"u", "GET", {}, 2000});
  // 1900 + 30 is below 2000, so "late" survives the purge and needs no new signature.
  EXPECT_TRUE(cache.purge_and_select({get_transfer_spec("late")}, 1900).empty());
}

}  // namespace
}  // namespace drel::sync
