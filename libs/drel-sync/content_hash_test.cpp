/*
 * Checks that a hash stands in for its text in round trips, comparison, ordering and set lookup,
 * whichever way it is held inside. The samples mix real digests with texts that just miss being
 * one, because the two forms take different paths through the class. Copies and moves are checked
 * for separate ownership of the kept string.
 */
#include "drel-sync/content_hash.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

const std::string kDigestText = utils::sha256_hex(utils::as_bytes("abc"));

TEST(ContentHashTest, EveryTextWritesBackAsItCame) {
  // Lengths 63 and 65 lie on either side of a digest's 64, and 64 times 'A' has the right length
  // but the wrong case.
  for (const std::string& text : {std::string(), kDigestText, std::string("h1"), std::string(63, 'a'),
                                  std::string(64, 'A'), std::string(65, 'a'), std::string("x\"y")}) {
    const ContentHash hash = ContentHash::from_text(text);
    EXPECT_EQ(hash.text(), text);
    EXPECT_EQ(hash.empty(), text.empty());
    EXPECT_EQ(ContentHash(hash).text(), text);
  }
}

TEST(ContentHashTest, OnlyLowerCaseDigestsAreHeldAsBytes) {
  EXPECT_NE(ContentHash::from_text(kDigestText).digest(), nullptr);
  EXPECT_EQ(*ContentHash::from_text(kDigestText).digest(), utils::sha256(utils::as_bytes("abc")));
  std::string upper = kDigestText;
  std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c; });
  EXPECT_EQ(ContentHash::from_text(upper).digest(), nullptr);
  EXPECT_NE(ContentHash::from_text(upper), ContentHash::from_text(kDigestText));
  EXPECT_EQ(ContentHash::of(utils::as_bytes("abc")), ContentHash::from_text(kDigestText));
}

TEST(ContentHashTest, OrdersAndComparesAsItsText) {
  // The list pairs digests with digests, with odd texts and with the empty text. The digests of 64
  // 'f' and of 63 'f' and an 'e' differ only in their last byte, ff against fe.
  std::vector<std::string> texts{"",
                                 "0",
                                 std::string(64, 'f'),
                                 std::string(64, '0'),
                                 kDigestText,
                                 "zz",
                                 "a",
                                 std::string(64, 'a'),
                                 "A",
                                 std::string(63, 'f') + "e"};
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      EXPECT_EQ(ContentHash::from_text(a) == ContentHash::from_text(b), a == b) << a << " " << b;
      EXPECT_EQ(ContentHash::from_text(a) <=> ContentHash::from_text(b), a <=> b) << a << " " << b;
    }
  }
}

TEST(ContentHashTest, CopiesAndMovesKeepTheirOwnText) {
  ContentHash odd = ContentHash::from_text("not a digest");
  ContentHash copy = odd;
  ContentHash moved = std::move(copy);
  // Assigns to a moved-from hash, which must take a new value like a fresh one.
  copy = moved;
  // Replacing `odd` frees its string; the two hashes derived from it must still read theirs.
  odd = ContentHash::from_text(kDigestText);
  EXPECT_EQ(moved.text(), "not a digest");
  EXPECT_EQ(copy.text(), "not a digest");
  EXPECT_EQ(odd.text(), kDigestText);
  std::unordered_set<ContentHash> set{moved, odd, ContentHash()};
  // The key looked up owns a different string at another address, so it is found only if hashing
  // and equality go by the characters.
  EXPECT_EQ(set.count(ContentHash::from_text("not a digest")), 1u);
  EXPECT_EQ(set.count(ContentHash::from_text(kDigestText)), 1u);
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace drel::sync
