#include "drel-platform/wiping_malloc.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drel-platform/secret_buffer.h"

namespace drel::platform {
namespace {

// Below this, whole pages inside a block are cleared like the rest of it.
constexpr std::size_t kDropPagesFrom = 64 * 1024;

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void wipe_allocation(void* block, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(block);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  // The whole pages inside the block: from `head` bytes in, up to `tail` bytes before its end.
  const std::size_t head = std::min<std::size_t>(size, (page_size() - address % page_size()) % page_size());
  const std::size_t tail = (address + size) % page_size();
  const std::size_t pages = size - head >= tail ? size - head - tail : 0;
  // A private anonymous page given back reads as zeros; should the system refuse, it is cleared.
  if (pages >= kDropPagesFrom && ::madvise(bytes + head, pages, MADV_DONTNEED) == 0) {
    wipe({bytes, head});
    wipe({bytes + head + pages, tail});
    return;
  }
  wipe({bytes, size});
}

void wiping_free(void* block) {
  if (block == nullptr) return;
  wipe_allocation(block, ::malloc_usable_size(block));
  std::free(block);
}

void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  const std::size_t held = ::malloc_usable_size(block);
  if (size <= held) return block;
  void* grown = std::malloc(size);
  // As realloc, a failure leaves the old block as it was.
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, held);
  wipe_allocation(block, held);
  std::free(block);
  return grown;
}

}  // namespace drel::platform
