// The direct reading of event bodies against the general decoder: for every body both give
// the same message, or the same error text.
#include "extension_host/protocol/core_frame_decoder.h"
#include "extension_host/protocol/msg_codec.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace host = drel::ext_host;
  std::string_view body = drel::fuzz::as_text(data, size);
  auto reference = host::decode_msg_frame(body);
  if (auto plain = host::decode_plain_event(body)) DREL_FUZZ_CHECK(reference && *reference == *plain);
  auto fast = host::decode_core_frame(body);
  DREL_FUZZ_CHECK(fast.has_value() == reference.has_value());
  if (fast)
    DREL_FUZZ_CHECK(*fast == *reference);
  else
    DREL_FUZZ_CHECK(fast.error() == reference.error());
  return 0;
}
