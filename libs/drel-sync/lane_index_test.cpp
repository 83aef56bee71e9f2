/*
 * Runs read_learn_index on indexes sealed within the test, covering good input, the exact error
 * texts and repeated names. sealed_index takes the lane, generation and key apart from the JSON
 * text, so a test can make one of them disagree with the rest and reach one particular failure.
 * The texts are compared literally, so rewording a message means changing these tests too.
 */
#include "drel-sync/lane_index.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"

namespace drel::sync {
namespace {

// Equal fill values give equal keys, so 1 and 2 stand for a right and a wrong key.
SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return SecretKey(bytes);
}

utils::Bytes sealed_index(std::string_view lane, std::uint64_t gen, std::string_view text, std::uint8_t key = 1) {
  return seal_object(key_of(key), learn_index_aad(lane, gen), utils::as_bytes(text), false);
}

TEST(LaneIndex, ReadsAndChecksTheGeneration) {
  // The unknown member "x" is there to be ignored, and a file name may contain a "/".
  auto index = read_learn_index(
      key_of(1), "pc-1", 5,
      sealed_index("pc-1", 5, R"({"gen":5,"objects":{"g.base":"ab","stats/2024-01.toml":"cd"},"owner":"n","x":1})"));
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->gen, 5u);
  EXPECT_EQ(index->objects.size(), 2u);
  EXPECT_EQ(index->objects.at("stats/2024-01.toml"), "cd");
  EXPECT_EQ(index->owner, "n");

  auto no_owner = read_learn_index(key_of(1), "pc-1", 5, sealed_index("pc-1", 5, R"({"gen":5,"objects":{}})"));
  ASSERT_TRUE(no_owner);
  EXPECT_EQ(no_owner->owner, "");
}

TEST(LaneIndex, ErrorTexts) {
  // Written for generation 5, stored (and sealed) as index.6.
  EXPECT_EQ(read_learn_index(key_of(1), "pc-1", 6, sealed_index("pc-1", 6, R"({"gen":5,"objects":{}})")),
            std::unexpected(std::string("目录世代 5 与编号 6 不符")));
  auto missing = read_learn_index(key_of(1), "pc-1", 5, sealed_index("pc-1", 5, R"({"gen":5})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "目录解析失败: missing field `objects`");
  // Both values are 5, so the repeat itself is the error, not a conflict. Only the start is
  // compared, because the text goes on after the field name.
  auto twice = read_learn_index(key_of(1), "pc-1", 5, sealed_index("pc-1", 5, R"({"gen":5,"gen":5,"objects":{}})"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("目录解析失败: duplicate field `gen`")) << twice.error();
  EXPECT_EQ(read_learn_index(key_of(1), "pc-1", 5, sealed_index("pc-1", 5, R"({"gen":5,"objects":{}})", 2)),
            std::unexpected(std::string("目录解密失败: 对象解密失败（损坏或被调换）")));
  // Sealed for pc-1 but read as pc-2: the key is right, yet the error is the same as for the wrong
  // key above.
  EXPECT_EQ(read_learn_index(key_of(1), "pc-2", 5, sealed_index("pc-1", 5, R"({"gen":5,"objects":{}})")),
            std::unexpected(std::string("目录解密失败: 对象解密失败（损坏或被调换）")));
  EXPECT_EQ(read_learn_index(key_of(1), "pc-1", 5, utils::Bytes{7, 0}),
            std::unexpected(std::string("目录解密失败: 同步数据来自更新的版本，请把岚墨输入法更新到最新版本")));
  // The body, the seal and the request all agree on 2^53, so the range check alone can refuse this
  // index.
  EXPECT_EQ(read_learn_index(key_of(1), "pc-1", 9007199254740992ull,
                             sealed_index("pc-1", 9007199254740992ull, R"({"gen":9007199254740992,"objects":{}})")),
            std::unexpected(std::string("目录解析失败: 数值超出范围")));
  auto bad_hash = read_learn_index(key_of(1), "pc-1", 5, sealed_index("pc-1", 5, R"({"gen":5,"objects":{"a":1}})"));
  ASSERT_FALSE(bad_hash);
  EXPECT_EQ(bad_hash.error(), "目录解析失败: invalid type: integer, expected a string");
}

// Names inside "objects" are keys of a map: a later entry replaces an earlier one. The index's
// own members given twice still make it unreadable.
TEST(LaneIndex, ALaterObjectOfTheSameNameReplacesTheEarlierOne) {
  auto index = read_learn_index(
      key_of(1), "pc-1", 5, sealed_index("pc-1", 5, R"({"gen":5,"objects":{"g.base":"ab","x":"1","g.base":"cd"}})"));
  ASSERT_TRUE(index) << index.error();
  // "g.base" appears first with "ab" and last with "cd", and another name stands between them; one
  // entry remains, holding "cd".
  EXPECT_EQ(index->objects, (std::map<std::string, std::string>{{"g.base", "cd"}, {"x", "1"}}));
  // Each string is the inside of a JSON object, and the braces are added when it is sealed. The
  // optional "owner" is held to the same rule as the required members.
  for (const std::string member : {R"("gen":5,"objects":{},"gen":5)", R"("gen":5,"objects":{},"objects":{})",
                                   R"("gen":5,"objects":{},"owner":"a","owner":"a")"}) {
    auto twice = read_learn_index(key_of(1), "pc-1", 5, sealed_index("pc-1", 5, "{" + member + "}"));
    ASSERT_FALSE(twice) << member;
    EXPECT_TRUE(twice.error().starts_with("目录解析失败: duplicate field `")) << twice.error();
  }
}

}  // namespace
}  // namespace drel::sync
