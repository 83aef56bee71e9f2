#pragma once
// The shared link state of one extension process run: the core loop, the supervisor and
// the extension's reader and writer threads all hold it. A restart makes a new one.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "drel-supervise/outbound_queue.h"
#include "extension_host/link/capabilities.h"
#include "extension_host/protocol/msg.h"

namespace drel::ext_host {

class RelayedEvent;

// What a writer takes from its queue: a message for this extension alone, or an event from
// the core shared with the other extensions it is relayed to.
struct Outgoing {
  // Msg cannot be made from an Outgoing, so the constraint keeps copies and moves away
  // from this constructor; the check does not read requires clauses.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class M>
  requires std::constructible_from<Msg, M> Outgoing(M&& own) : own(Msg(std::forward<M>(own))) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)
  Outgoing(std::shared_ptr<RelayedEvent> shared) : shared(std::move(shared)) {}

  std::optional<Msg> own;
  std::shared_ptr<RelayedEvent> shared;
};

using OutboundQueue = supervise::OutboundQueue<Outgoing>;

struct ExtensionIo {
  // `writer_wakes`: the group whose producer (the core loop) wakes this writer together with
  // the others it relays an event to; none gives the writer a wake of its own.
  explicit ExtensionIo(JsonMap resolved_options, CapabilitySet granted,
                       std::shared_ptr<supervise::WakeGroup> writer_wakes = nullptr)
      : options(std::move(resolved_options)), queue(std::move(writer_wakes)), grant(granted) {}

  std::mutex options_mutex;
  JsonMap options;  // resolved option values

  OutboundQueue queue;

  std::mutex subscription_mutex;
  std::optional<std::set<std::string>> subscription;  // absent until "subscribe"

  std::mutex write_mutex;
  // Set during a write, and moved on whenever some of it goes out: since when the write has
  // moved nothing.
  std::optional<std::chrono::steady_clock::time_point> write_started;

  std::mutex handshake_mutex;
  bool hello = false;
  CapabilitySet want = 0;

  std::atomic<CapabilitySet> grant;

  // A hello flood from an extension that does not read is reported once per run.
  std::atomic<bool> hello_flood_reported{false};
};

// The latest "mode" or "presence" from the core, replayed to extensions that say hello later.
struct ReplaySlot {
  std::mutex mutex;
  std::optional<Msg> msg;
};

struct ReplaySlots {
  ReplaySlot mode;
  ReplaySlot presence;
};

// Milliseconds since the first host-made lifecycle message (which carries 0).
std::uint64_t host_lifecycle_ts();

// The host's own lifecycle messages ("started", "stopping").
Msg host_lifecycle(std::string event);

}  // namespace drel::ext_host
