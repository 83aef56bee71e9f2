// The stages an event from the core passes through in the extension host, each on its own:
// decoding the core's frame, the shared encoding of the event and one extension's frame of it,
// the queue between the core loop and a writer, and the hand-offs between threads. Baselines in
// the same run: the same hand-off over a pipe (what a bare relay pays per hop) and a write and
// read of the frame through a pipe without a wake-up.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "drel-platform/file_system.h"
#include "drel-utils/bytes.h"
#include "extension_host/link/extension_io.h"
#include "extension_host/link/relayed_event.h"
#include "extension_host/protocol/core_frame_decoder.h"
#include "extension_host/protocol/event_encoder.h"
#include "extension_host/protocol/msg_codec.h"

namespace {

using namespace drel;
using namespace drel::ext_host;

Msg key_event() { return KeyEvent{1'700'000'000'123ULL, 7, "notepad.exe", "a", {"shift"}, "letter", false, false}; }
Msg commit_event() {
  return CommitEvent{1'700'000'000'123ULL, 7, "notepad.exe", "输入法的提交文字", "", {{1, 2, 3, 4}}};
}

std::string body_of(const Msg& msg) { return encode_msg_body(FrameEnvelope{msg}); }

void BM_DecodeKey_Reference(benchmark::State& state) {
  const std::string body = body_of(key_event());
  for (auto _ : state) benchmark::DoNotOptimize(decode_msg_frame(body));
}
BENCHMARK(BM_DecodeKey_Reference);

void BM_DecodeKey_CoreFrameDecoder(benchmark::State& state) {
  const std::string body = body_of(key_event());
  for (auto _ : state) benchmark::DoNotOptimize(decode_core_frame(body));
}
BENCHMARK(BM_DecodeKey_CoreFrameDecoder);

void BM_DecodeCommit_Reference(benchmark::State& state) {
  const std::string body = body_of(commit_event());
  for (auto _ : state) benchmark::DoNotOptimize(decode_msg_frame(body));
}
BENCHMARK(BM_DecodeCommit_Reference);

void BM_DecodeCommit_CoreFrameDecoder(benchmark::State& state) {
  const std::string body = body_of(commit_event());
  for (auto _ : state) benchmark::DoNotOptimize(decode_core_frame(body));
}
BENCHMARK(BM_DecodeCommit_CoreFrameDecoder);

// Once per event, by the first writer that needs the form.
void BM_EncodeKeyMembers(benchmark::State& state) {
  const Msg msg = key_event();
  for (auto _ : state) benchmark::DoNotOptimize(encode_msg_members(msg));
}
BENCHMARK(BM_EncodeKeyMembers);

void BM_EncodeKeyMembers_EventEncoder(benchmark::State& state) {
  const Msg msg = key_event();
  for (auto _ : state) benchmark::DoNotOptimize(encode_event_members(msg));
}
BENCHMARK(BM_EncodeKeyMembers_EventEncoder);

// Once per event and extension: the members with that extension's "seq" and "dropped".
void BM_FrameOfKeyMembers(benchmark::State& state) {
  const EncodedMembers members = encode_msg_members(key_event());
  std::uint64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(frame_of_members(members, ++seq, 0));
}
BENCHMARK(BM_FrameOfKeyMembers);

// The core loop's part of a broadcast to one extension and the writer's take, without a wait.
void BM_QueuePushTake(benchmark::State& state) {
  OutboundQueue queue;
  auto shared = std::make_shared<RelayedEvent>(key_event());
  for (auto _ : state) {
    queue.push(shared, false);
    benchmark::DoNotOptimize(queue.take());
  }
}
BENCHMARK(BM_QueuePushTake);

// One hand-off from the core loop to a waiting writer: half a round trip through two queues.
void BM_HandOff_Queue(benchmark::State& state) {
  OutboundQueue there, back;
  auto shared = std::make_shared<RelayedEvent>(key_event());
  std::thread peer([&] {
    while (auto taken = there.take()) back.push(std::move(taken->message), false);
  });
  for (auto _ : state) {
    there.push(shared, false);
    benchmark::DoNotOptimize(back.take());
  }
  there.close();
  peer.join();
  state.counters["one_way_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandOff_Queue)->UseRealTime();

// The same hand-off over a pipe, as each hop of a bare relay pays it.
void BM_HandOff_Pipe(benchmark::State& state) {
  int there[2], back[2];
  if (::pipe2(there, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  const std::string frame = encode_msg_frame(FrameEnvelope{key_event()});
  std::thread peer([&] {
    std::string buf(frame.size(), '\0');
    while (::read(there[0], buf.data(), buf.size()) > 0) (void)::write(back[1], buf.data(), buf.size());
  });
  std::string buf(frame.size(), '\0');
  for (auto _ : state) {
    (void)platform::write_all(there[1], utils::as_bytes(frame));
    benchmark::DoNotOptimize(::read(back[0], buf.data(), buf.size()));
  }
  ::close(there[1]);
  peer.join();
  ::close(there[0]);
  ::close(back[0]);
  ::close(back[1]);
  state.counters["one_way_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandOff_Pipe)->UseRealTime();

// A write of one frame and its read, on one thread: the system calls without a wake-up.
void BM_PipeWriteRead(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  const std::string frame = encode_msg_frame(FrameEnvelope{key_event()});
  std::string buf(frame.size(), '\0');
  for (auto _ : state) {
    (void)platform::write_all(fds[1], utils::as_bytes(frame));
    benchmark::DoNotOptimize(::read(fds[0], buf.data(), buf.size()));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_PipeWriteRead);

}  // namespace

BENCHMARK_MAIN();
