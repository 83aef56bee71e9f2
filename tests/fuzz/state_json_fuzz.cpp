// "state.json": read strictly, written back, read again to the same state.
#include "fuzz_input.h"
#include "sync/local/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace service = drel::sync_service;
  auto state = service::sync_state_from_text(drel::fuzz::as_text(data, size));
  if (!state) return 0;
  auto again = service::sync_state_from_text(service::sync_state_to_text(*state));
  DREL_FUZZ_CHECK(again && *again == *state);
  return 0;
}
