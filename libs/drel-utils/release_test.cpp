/*
 * Shows that brace assignment keeps a container's memory while release gives it back, for a
 * vector, a string and a hash map.
 */
#include "drel-utils/release.h"

#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace drel::utils {
namespace {

TEST(Release, GivesTheCapacityBackWhereAssigningBracesKeepsIt) {
  std::vector<int> numbers(1000);
  std::string text(1000, 'x');
  std::unordered_map<int, int> map;
  for (int i = 0; i < 1000; ++i) map[i] = i;

  // What the helper exists for: the plain assignment keeps the memory.
  numbers = {};
  text = {};
  ASSERT_GE(numbers.capacity(), 1000u);
  ASSERT_GE(text.capacity(), 1000u);

  release(numbers);
  release(text);
  const std::size_t buckets_before = map.bucket_count();
  release(map);
  EXPECT_EQ(numbers.capacity(), 0u);
  // Compared with a fresh string, since an empty string may report a non-zero built-in capacity.
  EXPECT_EQ(text.capacity(), std::string().capacity());
  EXPECT_TRUE(map.empty());
  EXPECT_LT(map.bucket_count(), buckets_before);
}

}  // namespace
}  // namespace drel::utils
