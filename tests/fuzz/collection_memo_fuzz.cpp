// The collection memo kept beside the sync state: read from its file, it either gives a whole
// memo that survives a write and a re-read, or none; a memo from any text is safe to consult.
#include <limits>

#include "drel-sync/engine/collection_memo.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sync = drel::sync;
  auto memo = sync::collection_memo_from_text(drel::fuzz::as_text(data, size));
  if (!memo) return 0;
  auto again = sync::collection_memo_from_text(sync::collection_memo_to_text(*memo));
  DREL_FUZZ_CHECK(again && *again == *memo);
  // A collection may wait only within the memo's own window and never longer than a day.
  for (const std::uint64_t now : {memo->at, memo->recheck_at, memo->at + sync::kCollectionRecheck, std::uint64_t{0},
                                  std::numeric_limits<std::uint64_t>::max()}) {
    if (!sync::collection_can_wait(*memo, memo->manifests, now)) continue;
    DREL_FUZZ_CHECK(memo->at <= now && now < memo->recheck_at);
    DREL_FUZZ_CHECK(now - memo->at < sync::kCollectionRecheck);
  }
  DREL_FUZZ_CHECK(!sync::collection_can_wait(*memo, memo->manifests + "x", memo->at));
  return 0;
}
