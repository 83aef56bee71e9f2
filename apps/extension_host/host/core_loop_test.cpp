// Relaying core events to the extensions' queues while the supervisor changes the links.
#include "extension_host/host/core_loop.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "extension_host/link/relayed_event.h"

namespace drel::ext_host {
namespace {

// A host whose registry holds a running link for each (id, grant).
struct Host {
  HostState state{HostArgs{}, std::nullopt, -1};

  std::shared_ptr<ExtensionIo> add(const std::string& id, const std::vector<std::string>& grant) {
    std::lock_guard lock(state.registry_mutex);
    ExtensionRecord& record = state.registry.records[id];
    record.grant = capability_set(grant);
    record.io = std::make_shared<ExtensionIo>(JsonMap{}, record.grant);
    record.state = ExtensionState::Running;
    state.publish_relay_targets();
    return record.io;
  }

  // What the supervisor does when the process of `id` has exited, and when it is started again.
  void exits(const std::string& id) {
    std::lock_guard lock(state.registry_mutex);
    ExtensionRecord& record = state.registry.records.at(id);
    record.io->queue.close();
    record.io.reset();
    state.publish_relay_targets();
  }
};

const Msg kKey = KeyEvent{1, 0, "app", "a", {"shift"}, "letter", false, false};

TEST(Broadcast, OneSharedCopyGoesToEachAdmittingLink) {
  Host host;
  auto detail = host.add("a", {"key.detail"});
  auto commits = host.add("b", {"commit"});
  auto classes = host.add("c", {"key.class"});
  broadcast(host.state, kKey);
  ASSERT_EQ(detail->queue.size(), 1u);
  EXPECT_EQ(commits->queue.size(), 0u);
  ASSERT_EQ(classes->queue.size(), 1u);
  auto first = detail->queue.take()->message.shared;
  auto second = classes->queue.take()->message.shared;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
}

// The core loop relays to the links it last saw; one whose process has exited since is
// closed, takes nothing and counts nothing as dropped, and the others still get the event.
TEST(Broadcast, ALinkClosedMeanwhileTakesNothing) {
  Host host;
  auto gone = host.add("a", {"key.detail"});
  auto stays = host.add("b", {"key.detail"});
  gone->queue.close();  // not yet dropped from the links the core loop relays to
  broadcast(host.state, kKey);
  EXPECT_EQ(gone->queue.size(), 0u);
  EXPECT_EQ(gone->queue.dropped_total(), 0u);
  EXPECT_EQ(stays->queue.size(), 1u);
}

// Puts the calling thread, and the threads it starts from now on, on one CPU under the
// real-time FIFO policy: there a thread runs until it blocks or gives way, so a writer woken by
// the relay runs only when the relay lets it. False where the system does not allow it.
bool run_alone_on_one_cpu() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_param param{};
  param.sched_priority = 1;
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0 &&
         ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}

// A burst of events (as the core's pipe holds after a stall) relayed on the CPU its writer
// shares: the writer gets its turn before the queue fills, so nothing is evicted.
TEST(Broadcast, AWriterSharingTheRelaysCpuDrainsABurstBeforeItOverflows) {
  Host host;
  auto link = host.add("a", {"key.detail"});
  constexpr int kBurst = 3 * static_cast<int>(OutboundQueue::kLimit);
  bool ran = false;
  int written = 0;
  std::thread relay([&] {
    if (!run_alone_on_one_cpu()) return;
    ran = true;
    std::thread writer([&] {
      while (link->queue.take()) ++written;
    });
    while (!link->queue.consumer_asleep()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < kBurst; ++i) broadcast(host.state, kKey);
    link->queue.close();
    writer.join();
  });
  relay.join();
  if (!ran) GTEST_SKIP() << "no real-time scheduling here";
  EXPECT_EQ(link->queue.dropped_total(), 0u);
  EXPECT_EQ(written, kBurst);
}

// An extension that exits and restarts again and again while events stream: the steady
// one loses no event, and each run of the flaky one takes events only while it is open.
TEST(Broadcast, LinksReplacedWhileEventsStreamLeaveTheOthersWhole) {
  Host host;
  auto steady = host.add("steady", {"key.detail"});
  host.add("flaky", {"key.detail"});
  constexpr int kEvents = 20000;
  std::atomic<bool> done{false};
  std::thread supervisor([&] {
    while (!done.load()) {
      host.exits("flaky");
      host.add("flaky", {"key.detail"});
    }
  });
  std::uint64_t taken = 0;
  std::thread writer([&] {
    while (auto entry = steady->queue.take()) taken += 1 + entry->dropped;
  });
  for (int i = 0; i < kEvents; ++i) broadcast(host.state, kKey);
  done.store(true);
  supervisor.join();
  steady->queue.close();
  writer.join();
  EXPECT_EQ(taken, static_cast<std::uint64_t>(kEvents));
}

}  // namespace
}  // namespace drel::ext_host
