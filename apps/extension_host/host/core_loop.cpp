#include "extension_host/host/core_loop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "drel-utils/fill.h"
#include "extension_host/host/host_log.h"
#include "extension_host/host/registry.h"
#include "extension_host/host/status.h"
#include "extension_host/host/supervisor.h"
#include "extension_host/link/relayed_event.h"
#include "extension_host/texts.h"

namespace drel::ext_host {
namespace {

void remember(ReplaySlot& slot, const Msg& msg) {
  std::lock_guard lock(slot.mutex);
  slot.msg = msg;
}

void queue_stopping(HostState& host) {
  std::lock_guard lock(host.registry_mutex);
  for (auto& [id, record] : host.registry.records)
    if (record.io) record.io->queue.push(host_lifecycle("stopping"), true);
}

void stop_everything(HostState& host) {
  host.shutdown.store(true);
  std::vector<PendingStop> stops;
  {
    std::lock_guard lock(host.registry_mutex);
    close_all_extensions(host.registry);
    host.publish_relay_targets();
    stops = std::move(host.registry.stops);
    host.registry.stops.clear();
  }
  for (PendingStop& stop : stops) stop.thread.join();
}

// A writer still asleep behind this many events has not had a CPU since they came.
constexpr std::size_t kStarvedWriterBacklog = OutboundQueue::kLimit / 4;

bool writer_starved(const OutboundQueue& queue) {
  return queue.consumer_asleep() && queue.size() >= kStarvedWriterBacklog;
}

// After a stall the core's pipe holds a burst, and a woken writer is often placed on this
// thread's CPU. A yield does not hand it that CPU: the scheduler owes a task it has just woken
// no time yet, so this loop would keep the CPU for the rest of its slice (milliseconds) and
// evict what the writer would have written. A short sleep does hand it over. Bounded, so a
// writer that gets no CPU anywhere costs the core at most about a millisecond per event; a
// writer blocked in a write is not asleep here, so an extension that stopped reading never
// makes the loop wait.
void give_way_to_starved_writers(const HostState::RelayTargets& targets) {
  constexpr int kMostNaps = 20;
  for (int nap = 0; nap < kMostNaps; ++nap) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (std::ranges::none_of(targets, [](const auto& io) { return writer_starved(io->queue); })) return;
  }
}

std::optional<platform::JobHandle> create_host_job() {
  auto job = platform::create_process_job();
  if (!job) {
    host_log(utils::fill(host_text::kJobFailed, job.error()));
    return std::nullopt;
  }
  return *job;
}

}  // namespace

void broadcast(HostState& host, Msg event) {
  // One shared copy for every extension; each writer encodes nothing its form already has.
  std::shared_ptr<RelayedEvent> shared;
  // Held for the whole loop: the supervisor may publish new links meanwhile, and the range
  // of a for loop would not keep a temporary snapshot alive.
  const auto targets = host.relay_targets();
  bool any_starved = false;
  // One system call wakes every writer this event is for.
  supervise::PendingWakes wakes(*host.writer_wakes);
  for (const auto& io : *targets) {
    if (!event_admitted(shared ? shared->event() : event, io->grant.load())) continue;
    // Encoded by the first writer that needs it, not here: the core loop is the one thread
    // every event passes through.
    // Moved once only: after the first admitted writer, `shared` holds the event.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    if (!shared) shared = std::make_shared<RelayedEvent>(std::move(event));
    auto pushed = io->queue.push(shared, false, wakes);
    any_starved = any_starved || (pushed.consumer_asleep && pushed.queued >= kStarvedWriterBacklog);
  }
  wakes.ring();
  if (any_starved) give_way_to_starved_writers(*targets);
}

void run_core_loop(HostState& host, ByteSource& from_core) {
  for (;;) {
    FrameRead read = read_msg_frame(from_core);
    if (std::holds_alternative<EndOfInput>(read)) {
      host_log(host_text::kCoreClosed);
      return stop_everything(host);
    }
    if (const auto* error = std::get_if<FrameError>(&read)) {
      host_log(utils::fill(host_text::kCoreReadFailed, error->text));
      return stop_everything(host);
    }
    Msg& msg = std::get<FrameEnvelope>(read).msg;
    if (std::holds_alternative<ModeEvent>(msg)) {
      remember(host.replay->mode, msg);
      broadcast(host, msg);
    } else if (std::holds_alternative<PresenceEvent>(msg)) {
      remember(host.replay->presence, msg);
      broadcast(host, msg);
    } else if (is_event(msg)) {
      broadcast(host, std::move(msg));
    } else if (const auto* config = std::get_if<Config>(&msg)) {
      reconcile_config(host, *config);
      write_status(host);
    } else if (std::holds_alternative<Shutdown>(msg)) {
      queue_stopping(host);
      return stop_everything(host);
    }
  }
}

void run_extension_host(HostArgs args) {
  auto job = create_host_job();
  HostState host(std::move(args), std::move(job), STDOUT_FILENO);
  std::thread supervisor;
  try {
    supervisor = std::thread([&host] { run_supervisor(host); });
    pthread_setname_np(supervisor.native_handle(), "supervise");
  } catch (const std::system_error&) {
    std::fputs("spawn supervisor\n", stderr);
    std::abort();
  }
  FdSource from_core(STDIN_FILENO);
  run_core_loop(host, from_core);
  supervisor.join();
}

}  // namespace drel::ext_host
