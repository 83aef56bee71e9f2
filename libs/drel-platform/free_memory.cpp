#include "drel-platform/free_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <utility>

namespace drel::platform {
namespace {

constexpr int kLargeBlock = 128 * 1024;
// The least freed size after which the allocator trims the freed block's heap; below
// kLargeBlock, so the block comes from the heap and not from a mapping of its own.
constexpr int kHeapTrimBlock = 64 * 1024;
static_assert(kHeapTrimBlock < kLargeBlock);

// Through a volatile pointer, so the compiler cannot leave out an allocation nobody reads.
void* (*volatile allocate)(std::size_t) = std::malloc;

}  // namespace

void return_free_memory() {
  {
    // Freeing a block of the calling thread's heap gives that heap's free top back.
    const HeapTopReturn own_heap = HeapTopReturn::of_this_thread();
  }
  // Then every heap gives back the free pages inside it; nothing in use moves.
  ::malloc_trim(0);
}

void keep_large_blocks_apart() {
  // Setting either one also keeps the allocator from raising them.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

HeapTopReturn HeapTopReturn::of_this_thread() {
  HeapTopReturn made;
  made.block_ = allocate(kHeapTrimBlock);
  return made;
}

HeapTopReturn::HeapTopReturn(HeapTopReturn&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

HeapTopReturn& HeapTopReturn::operator=(HeapTopReturn&& other) noexcept {
  std::swap(block_, other.block_);
  return *this;
}

HeapTopReturn::~HeapTopReturn() { std::free(block_); }

}  // namespace drel::platform
