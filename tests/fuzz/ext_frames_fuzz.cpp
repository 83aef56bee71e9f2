// The extension host's frames, from the core and from extensions alike: length-prefixed
// bodies read from a stream and decoded; what decodes is encoded again and must decode.
#include <algorithm>

#include "extension_host/link/capabilities.h"
#include "extension_host/protocol/msg_codec.h"
#include "extension_host/protocol/msg_frames.h"
#include "fuzz_input.h"

namespace {

class MemorySource final : public drel::ext_host::ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  std::expected<std::size_t, int> read_some(std::span<char> buffer) override {
    // Short reads, as a pipe gives them.
    std::size_t n = std::min({buffer.size(), rest_.size(), std::size_t{4093}});
    std::copy_n(rest_.data(), n, buffer.data());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace host = drel::ext_host;
  MemorySource source(drel::fuzz::as_text(data, size));
  for (;;) {
    auto frame = host::read_msg_frame(source);
    auto* envelope = std::get_if<host::FrameEnvelope>(&frame);
    if (envelope == nullptr) break;
    for (host::CapabilitySet grant : {host::CapabilitySet{}, host::capability_set({"key.detail"}),
                                      host::capability_set({"key.class", "composition", "commit"})}) {
      (void)host::filter_event_for_grant(envelope->msg, grant);
    }
    auto again = host::decode_msg_frame(host::encode_msg_body(*envelope));
    DREL_FUZZ_CHECK(again.has_value());
  }
  (void)host::decode_msg_frame(drel::fuzz::as_text(data, size));
  return 0;
}
