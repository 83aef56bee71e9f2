#pragma once
// Hands the heap's free pages back to the system. A thread that built and dropped a large
// working set (a round over a big folder, a change scan) leaves its allocator arena holding
// those pages, which an idle service would otherwise keep resident until its next round.
namespace drel::platform {

void return_free_memory();

// Called once at start-up, before any thread: every block from 128 KiB up gets a mapping of its
// own, unmapped when it is freed, and an arena's free top goes back to the system from 128 KiB
// on. The allocator starts with those sizes but raises both after each large block is freed
// (to 32 MiB and 64 MiB), after which a round's large passing buffers are carved from the arenas
// and a thread's arena keeps its free top resident, which return_free_memory does not reach.
void keep_large_blocks_apart();

}  // namespace drel::platform
