#include "drel-platform/free_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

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

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A thread that frees what it built gets it back from its own heap's top too, which trimming
// alone does not reach.
TEST(ReturnFreeMemory, AThreadsOwnFreedBlocksGoBack) {
  if (!kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  keep_large_blocks_apart();
  constexpr std::size_t kMiB = 1024 * 1024;
  std::size_t before = 0, built = 0, after = 0;
  std::thread([&] {
    before = resident_bytes();
    std::vector<void*> blocks(200'000);
    for (void*& block : blocks) {
      block = allocate(64);
      std::memset(block, 1, 64);
    }
    built = resident_bytes();
    for (void* block : blocks) std::free(block);
    return_free_memory();
    after = resident_bytes();
  }).join();
  ASSERT_GT(built, before + 8 * kMiB);
  EXPECT_LT(after, before + 4 * kMiB);
}

// A thread that hands its blocks to another and ends leaves them, once freed, as the free top of
// its own heap, which trimming does not reach; ending the thread's HeapTopReturn gives it back.
TEST(HeapTopReturn, AnEndedThreadsFreedBlocksGoBackWhenItsReturnEnds) {
  if (!kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  keep_large_blocks_apart();
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<void*> handed(200'000);
  HeapTopReturn heap_top;
  std::thread([&] {
    heap_top = HeapTopReturn::of_this_thread();
    for (void*& block : handed) {
      block = allocate(64);
      std::memset(block, 1, 64);
    }
  }).join();
  for (void* block : handed) std::free(block);
  return_free_memory();
  const std::size_t held = resident_bytes();
  heap_top = HeapTopReturn();
  return_free_memory();
  EXPECT_GT(held, resident_bytes() + 8 * kMiB);
}

}  // namespace
}  // namespace drel::platform
