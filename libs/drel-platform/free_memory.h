#pragma once
// Hands the heap's free pages back to the system. A thread that built and dropped a large
// working set (a round over a big folder, a change scan) leaves its allocator arena holding
// those pages, which an idle service would otherwise keep resident until its next round.
namespace drel::platform {

void return_free_memory();

}  // namespace drel::platform
