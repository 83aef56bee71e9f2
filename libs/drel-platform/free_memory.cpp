#include "drel-platform/free_memory.h"

#include <malloc.h>

namespace drel::platform {

// Every arena is trimmed, not only the calling thread's, and nothing in use moves.
void return_free_memory() { ::malloc_trim(0); }

void keep_large_blocks_apart() {
  constexpr int kLargeBlock = 128 * 1024;
  // Setting either one also keeps the allocator from raising them.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

}  // namespace drel::platform
