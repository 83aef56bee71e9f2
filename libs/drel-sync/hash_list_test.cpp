/*
 * Checks that HashList behaves like the vector it stands for while holding no block when empty.
 * The first test runs the read access over a table of lists, and the second follows copies,
 * growth, clearing and moves. Equality compares the hashes and not the pointers, so lists with
 * separate blocks can be equal.
 */
#include "drel-sync/hash_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

ContentHash h(const std::string& text) { return ContentHash::from_text(text); }

std::vector<ContentHash> hashes(std::initializer_list<const char*> texts) {
  std::vector<ContentHash> out;
  for (const char* text : texts) out.push_back(h(text));
  return out;
}

TEST(HashList, ReadsAsTheVectorItHoldsAndHoldsNoBlockWhenEmpty) {
  struct Case {
    const char* what;
    std::vector<ContentHash> hashes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one", hashes({"a"})},
      {"many, in their order, repeats kept", hashes({"c", "a", "b", "a", ""})},
  };
  for (const Case& c : cases) {
    const HashList list(c.hashes);
    EXPECT_EQ(list.get(), c.hashes) << c.what;
    EXPECT_EQ(list.size(), c.hashes.size()) << c.what;
    EXPECT_EQ(list.empty(), c.hashes.empty()) << c.what;
    EXPECT_EQ(std::vector<ContentHash>(list.begin(), list.end()), c.hashes) << c.what;
    // Uses the implicit conversion, which refers to the list's own vector instead of copying it.
    const std::vector<ContentHash>& seen = list;
    EXPECT_EQ(seen, c.hashes) << c.what;
    // front(), back() and indexing need at least one element, as on a vector, so the empty case
    // skips them.
    if (!c.hashes.empty()) {
      EXPECT_EQ(list.front(), c.hashes.front()) << c.what;
      EXPECT_EQ(list.back(), c.hashes.back()) << c.what;
      EXPECT_EQ(list[c.hashes.size() - 1], c.hashes.back()) << c.what;
    }
  }
  EXPECT_LT(sizeof(HashList), sizeof(std::vector<ContentHash>));
}

TEST(HashList, CopiesAreDeepAndAnEmptiedListIsEmpty) {
  HashList list = {h("a"), h("b")};
  HashList copy = list;
  copy.push_back(h("c"));
  EXPECT_EQ(list, HashList({h("a"), h("b")})) << "the copy has its own hashes";
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_NE(list, copy);

  HashList grown;
  grown.push_back(h("x"));
  EXPECT_EQ(grown, HashList({h("x")}));
  // The empty vector becomes a HashList without a block. This matters because empty() looks only
  // at the pointer, so a kept block with no hashes would count as not empty.
  grown = std::vector<ContentHash>{};
  EXPECT_TRUE(grown.empty());
  EXPECT_EQ(grown, HashList());
  copy.clear();
  EXPECT_EQ(copy, HashList());

  HashList moved = std::move(list);
  EXPECT_EQ(moved.size(), 2u);
  // The move left a null pointer behind, and copy assignment builds a new block without needing
  // the old one.
  list = moved;  // a moved-from list takes a new value
  EXPECT_EQ(list, moved);
  list = list;  // NOLINT: assigned to itself it stays as it was
  EXPECT_EQ(list, moved);
}

}  // namespace
}  // namespace drel::sync
