#include "drel-platform/free_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

// Through a volatile pointer, so the compiler cannot leave out an allocation nobody reads.
void* (*volatile allocate)(std::size_t) = std::malloc;

// The figures are glibc's own; a sanitizer's allocator keeps none of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// A large block freed must not turn the next large blocks into heap blocks, whose pages would
// stay resident once they are freed in turn.
TEST(KeepLargeBlocksApart, LargeBlocksStayMappedAfterALargeOneIsFreed) {
  if (!kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  keep_large_blocks_apart();
  constexpr std::size_t kMiB = 1024 * 1024;
  for (std::size_t freed : {8 * kMiB, 40 * kMiB}) {
    void* big = allocate(freed);
    ASSERT_NE(big, nullptr);
    std::memset(big, 1, freed);
    std::free(big);
    for (std::size_t size : {kMiB / 4, 2 * kMiB, 6 * kMiB}) {
      const std::size_t mapped_before = ::mallinfo2().hblks;
      void* next = allocate(size);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(::mallinfo2().hblks, mapped_before + 1) << size << " bytes after freeing " << freed;
      std::free(next);
    }
  }
}

}  // namespace
}  // namespace drel::platform
