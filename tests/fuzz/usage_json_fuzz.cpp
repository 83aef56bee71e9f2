// "usage.json": read strictly, written back, read again to the same report.
#include "fuzz_input.h"
#include "sync/local/usage_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace service = drel::sync_service;
  auto cached = service::parse_cached(drel::fuzz::as_text(data, size));
  if (!cached) return 0;
  auto again = service::parse_cached(service::cached_to_text(*cached));
  DREL_FUZZ_CHECK(again && *again == *cached);
  return 0;
}
