#include "extension_host/link/extension_writer.h"

#include <functional>

#include "drel-platform/nonblocking_write.h"
#include "drel-utils/bytes.h"
#include "extension_host/link/relayed_event.h"
#include "extension_host/protocol/msg_codec.h"

namespace drel::ext_host {
namespace {

// Frames already waiting when the writer wakes go out together, about a pipe's capacity at a
// time: an extension that reads slower than events come is then sent many frames per system
// call instead of one.
constexpr std::size_t kBatchBytes = 65536;
// A buffer that grew for a large frame is let go of afterwards rather than kept for the run.
constexpr std::size_t kKeptBufferBytes = 4 * kBatchBytes;

// What the writer keeps between frames.
struct WriterState {
  std::uint64_t frames = 0;   // "seq" of the last frame
  std::uint64_t dropped = 0;  // evictions not yet reported to the extension
  bool welcomed = false;      // a "welcome" was written
};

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

// Appends the frame of a taken entry to `out`, unless it is not to be sent; a frame written
// carries the evictions counted so far.
void append_frame(ExtensionIo& io, OutboundQueue::Taken& taken, WriterState& state, std::string& out) {
  state.dropped += taken.dropped;
  Outgoing& entry = taken.message;
  if (entry.shared) {
    if (!state.welcomed) return;
    auto allowed = allowed_for(io, entry.shared->event());
    const EncodedMembers* members = allowed ? entry.shared->members_for(*allowed) : nullptr;
    if (members == nullptr) return;
    append_frame_of_members(out, *members, ++state.frames, std::exchange(state.dropped, 0));
    return;
  }
  Msg& own = *entry.own;
  if (!is_event(own)) {
    if (std::holds_alternative<Welcome>(own)) state.welcomed = true;
    // Options taken before any welcome are stale: the welcome sequence carries a copy at
    // least as new.
    if (std::holds_alternative<Options>(own) && !state.welcomed) return;
    out += encode_msg_frame(FrameEnvelope{std::move(own), ++state.frames, std::exchange(state.dropped, 0)});
    return;
  }
  if (!state.welcomed) return;
  auto allowed = allowed_for(io, own);
  auto admitted = allowed ? filter_event_for_grant(own, *allowed) : std::nullopt;
  if (!admitted) return;
  out += encode_msg_frame(FrameEnvelope{std::move(*admitted), ++state.frames, std::exchange(state.dropped, 0)});
}

}  // namespace

void run_extension_writer(const std::shared_ptr<ExtensionIo>& io, platform::UniqueFd to_extension,
                          platform::Clock& clock) {
  // A batch goes out in the pieces the pipe takes, and each piece moves the stamp on, so an
  // extension that reads steadily but slower than a batch is not taken for one that stopped.
  // Should the descriptor refuse the flag, each write blocks until its whole batch went out,
  // and a slow reader can then look stalled.
  static_cast<void>(platform::set_nonblocking(to_extension.get()));
  const std::function<void()> stamp_progress = [&io, &clock] {
    std::lock_guard lock(io->write_mutex);
    io->write_started = clock.now_steady();
  };
  WriterState state;
  std::string batch;
  while (auto taken = io->queue.take()) {
    batch.clear();
    append_frame(*io, *taken, state, batch);
    while (batch.size() < kBatchBytes) {
      auto more = io->queue.try_take();
      if (!more) break;
      append_frame(*io, *more, state, batch);
    }
    if (batch.empty()) continue;
    stamp_progress();
    auto written = platform::write_all_nonblocking(to_extension.get(), utils::as_bytes(batch), stamp_progress);
    {
      std::lock_guard lock(io->write_mutex);
      io->write_started.reset();
    }
    if (!written) break;
    if (batch.capacity() > kKeptBufferBytes) batch = std::string();
  }
}

}  // namespace drel::ext_host
