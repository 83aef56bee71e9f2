#pragma once
// free and realloc for a C library whose blocks may hold secrets (the network client keeps what
// a request sends and a reply brings in buffers of its own): each block is zeroed before the
// allocator takes it back. Blocks come from malloc, so malloc, calloc and strdup pair with these.
#include <cstddef>

namespace drel::platform {

// Zeroes the `size` bytes of `block`, as wiping_free does before it releases a block. Whole
// pages inside a large block go back to the system instead, after which they read as zeros: pages
// the owner never touched (most of a network buffer for a short reply) are not brought in only to
// be cleared. For blocks of malloc only.
void wipe_allocation(void* block, std::size_t size);

void wiping_free(void* block);
// Grows into a new block and wipes the old one, where realloc would release it as it stands; a
// block is never shrunk.
void* wiping_realloc(void* block, std::size_t size);

}  // namespace drel::platform
