#pragma once
// Hands the heap's free pages back to the system. A thread that built and dropped a large
// working set (a round over a big folder, a change scan) leaves its allocator arena holding
// those pages, which an idle service would otherwise keep resident until its next round.
namespace drel::platform {

// Every heap's free pages, and the free top of the calling thread's heap.
void return_free_memory();

// Called once at start-up, before any thread: every block from 128 KiB up gets a mapping of its
// own, unmapped when it is freed, and an arena's free top goes back to the system from 128 KiB
// on. The allocator starts with those sizes but raises both after each large block is freed
// (to 32 MiB and 64 MiB), after which a round's large passing buffers are carved from the arenas
// and an arena keeps a free top of up to 64 MiB resident.
void keep_large_blocks_apart();

// Gives back, from whichever thread ends it, the free top of the heap of the thread that made
// it. Every thread but the first allocates from a heap of its own, and return_free_memory hands
// back the free pages inside every heap but leaves the free top of those heaps resident. A
// thread that handed its results to another and ended leaves exactly that: what the other
// thread frees later falls back to the top of the ended thread's heap. The allocator gives a
// heap's free top (beyond what keep_large_blocks_apart lets it keep) back whenever a block of
// 64 KiB or more in that heap is freed, from any thread; this holds one such block, and ending
// it, once the results are gone, is that free.
class HeapTopReturn {
 public:
  HeapTopReturn() = default;
  static HeapTopReturn of_this_thread();
  HeapTopReturn(HeapTopReturn&& other) noexcept;
  HeapTopReturn& operator=(HeapTopReturn&& other) noexcept;
  HeapTopReturn(const HeapTopReturn&) = delete;
  HeapTopReturn& operator=(const HeapTopReturn&) = delete;
  ~HeapTopReturn();

 private:
  void* block_ = nullptr;
};

}  // namespace drel::platform
