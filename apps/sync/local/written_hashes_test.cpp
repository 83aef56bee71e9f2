/*
 * Checks that a set can be undone and that clearing a snapshot spares later changes.
 */
#include "sync/local/written_hashes.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

TEST(WrittenHashes, RestoreGivesBackThePreviousStateExactly) {
  WrittenHashes map;
  EXPECT_EQ(map.set("a", "h1"), std::nullopt);
  EXPECT_EQ(map.set("a", "h2"), "h1");
  map.restore("a", "h1");
  EXPECT_TRUE(map.holds("a", "h1"));
  auto previous = map.set("b", "");
  // previous is none because "b" was new, so restore must erase the entry; a leftover "" would
  // still read as a deleted path.
  map.restore("b", previous);
  EXPECT_EQ(map.get("b"), std::nullopt);
  EXPECT_FALSE(map.holds("b", ""));
}

TEST(WrittenHashes, RemoveMatchingKeepsEntriesChangedSince) {
  WrittenHashes map;
  map.set("same", "x");
  map.set("changed", "old");
  auto taken = map.snapshot();
  map.set("changed", "new");
  map.set("added", "y");
  map.remove_matching(taken);
  EXPECT_EQ(map.snapshot(), (std::map<std::string, std::string>{{"added", "y"}, {"changed", "new"}}));
}

}  // namespace
}  // namespace drel::sync_service
