/*
 * Reads frames from one extension until the input ends or a frame is bad, and answers through the
 * link's outbound queue, which the writer thread drains. A hello records the handshake and queues
 * the welcome sequence, a subscribe sets the event filter and a ping queues a pong; other messages
 * are ignored.
 */
#include "extension_host/link/extension_reader.h"

#include <algorithm>

#include "drel-utils/fill.h"
#include "extension_host/host/host_log.h"
#include "extension_host/protocol/msg_frames.h"
#include "extension_host/texts.h"

namespace drel::ext_host {
namespace {

std::string list_text(const std::vector<std::uint32_t>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

void copy_slot(ReplaySlot& slot, OutboundQueue& queue) {
  // Held across the push, so the slot cannot change between being read and being queued.
  std::lock_guard lock(slot.mutex);
  if (slot.msg) queue.push(*slot.msg, true);
}

void on_hello(ReaderContext& ctx, const Hello& hello) {
  ExtensionIo& io = *ctx.io;
  // An extension that keeps saying hello without reading would grow its queue without
  // end, since welcome sequences are never evicted.
  if (io.queue.important_count() >= OutboundQueue::kLimit) {
    if (!io.hello_flood_reported.exchange(true)) host_log(utils::fill(host_text::kHelloFlood, ctx.id));
    return;
  }
  const auto& protocols = hello.protocol.empty() ? ctx.protocols : hello.protocol;
  if (!protocols.empty() && std::find(protocols.begin(), protocols.end(), kHostProtocol) == protocols.end())
    host_log(utils::fill(host_text::kProtocolUnsupported, ctx.id, std::to_string(kHostProtocol), list_text(protocols)));
  CapabilitySet want = capability_set(hello.want);
  {
    // Both fields change under one lock, so the writer cannot pair a first hello with the old,
    // empty want.
    std::lock_guard lock(io.handshake_mutex);
    io.hello = true;
    io.want = want;
  }
  // Wanting "key.class" and "mode" (5) under a grant of "key.detail" and "mode" (7) gives 5.
  CapabilitySet granted = want & io.grant.load();
  // Goes first because the writer discards options and events it takes before its first welcome.
  io.queue.push(Welcome{kHostProtocol, capability_names(granted), ctx.core_version}, true);
  copy_slot(ctx.replay->mode, io.queue);
  copy_slot(ctx.replay->presence, io.queue);
  {
    std::lock_guard lock(io.options_mutex);
    if (!io.options.empty()) io.queue.push(Options{io.options}, true);
  }
  io.queue.push(host_lifecycle("started"), true);
}

}  // namespace

void run_extension_reader(ReaderContext ctx) {
  FdSource source(ctx.from_extension.get());
  for (;;) {
    FrameRead read = read_msg_frame(source);
    if (std::holds_alternative<EndOfInput>(read)) return;
    if (const auto* error = std::get_if<FrameError>(&read)) {
      host_log(utils::fill(host_text::kBadFrame, ctx.id, error->text));
      return;
    }
    Msg& msg = std::get<FrameEnvelope>(read).msg;
    if (const auto* hello = std::get_if<Hello>(&msg)) {
      on_hello(ctx, *hello);
    } else if (const auto* subscribe = std::get_if<Subscribe>(&msg)) {
      std::set<std::string> events(subscribe->events.begin(), subscribe->events.end());
      std::lock_guard lock(ctx.io->subscription_mutex);
      // Replaces any earlier list. An empty list blocks every event, whereas an absent
      // subscription blocks none.
      ctx.io->subscription = std::move(events);
    } else if (std::holds_alternative<Ping>(msg)) {
      ctx.io->queue.push(Pong{}, false);
    }
  }
}

}  // namespace drel::ext_host
