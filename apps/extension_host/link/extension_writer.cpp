#include "extension_host/link/extension_writer.h"

#include "drel-platform/file_system.h"
#include "drel-utils/bytes.h"
#include "extension_host/link/relayed_event.h"
#include "extension_host/protocol/msg_codec.h"

namespace drel::ext_host {
namespace {

// What this extension may be sent of `event` now: none before its hello or when it did not
// subscribe to the event, else the capabilities both asked for and granted.
std::optional<CapabilitySet> allowed_for(ExtensionIo& io, const Msg& event) {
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
  return allowed;
}

// The frame of the next queued entry, or none when it is not to be sent.
std::optional<std::string> frame_of(ExtensionIo& io, Outgoing& entry, bool& welcomed, std::uint64_t& frames,
                                    std::uint64_t dropped) {
  if (entry.shared) {
    if (!welcomed) return std::nullopt;
    auto allowed = allowed_for(io, entry.shared->event());
    const EncodedMembers* members = allowed ? entry.shared->members_for(*allowed) : nullptr;
    if (members == nullptr) return std::nullopt;
    return frame_of_members(*members, ++frames, dropped);
  }
  Msg& own = *entry.own;
  if (!is_event(own)) {
    if (std::holds_alternative<Welcome>(own)) welcomed = true;
    // Options taken before any welcome are stale: the welcome sequence carries a copy at
    // least as new.
    if (std::holds_alternative<Options>(own) && !welcomed) return std::nullopt;
    return encode_msg_frame(FrameEnvelope{std::move(own), ++frames, dropped});
  }
  if (!welcomed) return std::nullopt;
  auto allowed = allowed_for(io, own);
  auto admitted = allowed ? filter_event_for_grant(own, *allowed) : std::nullopt;
  if (!admitted) return std::nullopt;
  return encode_msg_frame(FrameEnvelope{std::move(*admitted), ++frames, dropped});
}

}  // namespace

void run_extension_writer(const std::shared_ptr<ExtensionIo>& io, platform::UniqueFd to_extension) {
  std::uint64_t frames = 0;
  std::uint64_t dropped = 0;
  bool welcomed = false;
  while (auto taken = io->queue.take()) {
    dropped += taken->dropped;
    auto frame = frame_of(*io, taken->message, welcomed, frames, dropped);
    if (!frame) continue;
    {
      std::lock_guard lock(io->write_mutex);
      io->write_started = std::chrono::steady_clock::now();
    }
    auto written = platform::write_all(to_extension.get(), utils::as_bytes(*frame));
    {
      std::lock_guard lock(io->write_mutex);
      io->write_started.reset();
    }
    if (!written) break;
    dropped = 0;
  }
}

}  // namespace drel::ext_host
