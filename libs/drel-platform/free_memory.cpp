#include "drel-platform/free_memory.h"

#include <malloc.h>

namespace drel::platform {

// Every arena is trimmed, not only the calling thread's, and nothing in use moves.
void return_free_memory() { ::malloc_trim(0); }

}  // namespace drel::platform
