#include "drel-platform/wiping_malloc.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

// A growing buffer keeps its bytes across every move, as realloc keeps them.
TEST(WipingRealloc, GrowingKeepsTheBytesAndShrinkingKeepsTheBlock) {
  constexpr std::string_view kText = "grant_type=device_code&device_code=dc-0123456789";
  auto* block = static_cast<char*>(wiping_realloc(nullptr, kText.size()));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, kText.data(), kText.size());
  for (std::size_t size : {100u, 5000u, 300000u}) {
    block = static_cast<char*>(wiping_realloc(block, size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string_view(block, kText.size()), kText) << size;
  }
  EXPECT_EQ(wiping_realloc(block, 10), block);
  wiping_free(block);
  wiping_free(nullptr);
}

// Small blocks are cleared in place; in a large one the whole pages are given back: every byte
// reads as zero either way, the odd bytes before and after the pages included.
TEST(WipeAllocation, EveryByteReadsAsZero) {
  for (std::size_t size : {1u, 4095u, 70000u, 300001u}) {
    for (std::size_t offset : {0u, 1u, 17u}) {
      auto* block = static_cast<unsigned char*>(std::malloc(size + offset));
      ASSERT_NE(block, nullptr);
      std::memset(block, 'x', size + offset);
      wipe_allocation(block + offset, size);
      std::size_t left = 0;
      for (std::size_t i = offset; i < size + offset; ++i) left += block[i] != 0;
      EXPECT_EQ(left, 0u) << size << " at " << offset;
      EXPECT_TRUE(offset == 0 || block[offset - 1] == 'x') << "a byte before the range was cleared";
      std::free(block);
    }
  }
}

}  // namespace
}  // namespace drel::platform
