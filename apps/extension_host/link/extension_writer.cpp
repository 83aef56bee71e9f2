#include "extension_host/link/extension_writer.h"

#include "extension_host/protocol/frame_io.h"
#include "extension_host/protocol/msg_codec.h"

namespace drel::ext_host {
namespace {

// The copy of an event that may go to the extension now, if any.
std::optional<Msg> admit_event(ExtensionIo& io, const Msg& event) {
  CapabilitySet allowed;
  {
    std::lock_guard lock(io.handshake_mutex);
    if (!io.hello) return std::nullopt;
    allowed = io.want & io.grant.load();
  }
  {
    std::lock_guard lock(io.subscription_mutex);
    if (io.subscription && !io.subscription->contains(std::string(msg_tag(event)))) return std::nullopt;
  }
  return filter_event_for_grant(event, allowed);
}

}  // namespace

void run_extension_writer(std::shared_ptr<ExtensionIo> io, platform::UniqueFd to_extension) {
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  bool welcomed = false;
  while (auto taken = io->queue.take()) {
    dropped += taken->dropped;
    std::optional<Msg> out;
    if (!is_event(taken->message)) {
      if (std::holds_alternative<Welcome>(taken->message)) welcomed = true;
      // Options taken before any welcome are stale: the welcome sequence carries a copy at
      // least as new.
      if (std::holds_alternative<Options>(taken->message) && !welcomed) continue;
      out = std::move(taken->message);
    } else {
      if (!welcomed) continue;
      out = admit_event(*io, taken->message);
      if (!out) continue;
    }
    std::string frame = encode_msg_frame(FrameEnvelope{std::move(*out), ++frames, dropped});
    {
      std::lock_guard lock(io->write_mutex);
      io->write_started = std::chrono::steady_clock::now();
    }
    auto written = write_all(to_extension.get(), frame);
    {
      std::lock_guard lock(io->write_mutex);
      io->write_started.reset();
    }
    if (!written) break;
    dropped = 0;
  }
}

}  // namespace drel::ext_host
