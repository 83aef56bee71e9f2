// Frame encode/decode throughput on the core link, small and 4 MiB, and the cost of
// publishing the status. Baselines in the same run: nlohmann's plain parse/dump of the same
// bodies, and a 4 MiB memcpy.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "drel-platform/file_system.h"
#include "drel-platform/testing/memory_secret_store.h"
#include "sync/core/core_frames.h"
#include "sync/core/stdio_core_link.h"
#include "sync/runner/runner.h"
#include "sync/runner/runner_start.h"
#include "sync/runner/status.h"

namespace {

using namespace drel;
using sync_service::kMaxFrameBytes;

// This is ready JSON text rather than a built message, so the decode benchmark and the plain parse
// baseline start from identical bytes.
const std::string kSmallCommand =
    R"({"type":"command","id":42,"op":"rename_device","args":{"dev":"desk-1","name":"书房电脑"}})";

std::string big_command() {
  // Only the argument string is padded: 2 bytes are held back for the closing quote and brace, so
  // head, filler and tail add up to exactly kMaxFrameBytes. The filler letter needs no JSON
  // escape, so one character stays one byte.
  std::string head = R"({"type":"command","id":1,"op":"import_link","args":")";
  return head + std::string(kMaxFrameBytes - head.size() - 2, 'a') + "\"}";
}

ipc::FromSync small_reply() {
  return ipc::FromSync{
      ipc::CommandReplyMsg{42, utils::json::Value{{"ok", true}, {"devices", {"a", "b"}}}, std::nullopt}};
}

ipc::FromSync big_request() {
  // This text is never sent; only its length counts, as a measure of what the encoder writes
  // before the params string. Keep it in step with the message's fields, or the encoded body no
  // longer lands on the frame limit.
  std::string head = R"({"type":"request","id":1,"method":"data.beginEdit","params":")";
  return ipc::FromSync{
      ipc::RequestMsg{1, "data.beginEdit", utils::json::Value(std::string(kMaxFrameBytes - head.size() - 2, 'b'))}};
}

void BM_DecodeSmall(benchmark::State& state) {
  const std::string body = kSmallCommand;
  // DoNotOptimize makes the result count as used, so the compiler can't drop the decoding as dead
  // work.
  for (auto _ : state) benchmark::DoNotOptimize(ipc::decode_to_sync(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeSmall);

void BM_Baseline_PlainParseSmall(benchmark::State& state) {
  const std::string body = kSmallCommand;
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Baseline_PlainParseSmall);

void BM_EncodeSmall(benchmark::State& state) {
  const auto message = small_reply();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each pass covers both steps, turning the message into text and wrapping that text as a
    // frame. The result is dereferenced unchecked, so the message must be one that fits a frame.
    auto frame = sync_service::frame_bytes(ipc::encode_from_sync(message));
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeSmall);

void BM_Decode4MiB(benchmark::State& state) {
  const std::string body = big_command();
  for (auto _ : state) benchmark::DoNotOptimize(ipc::decode_to_sync(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Decode4MiB)->Unit(benchmark::kMillisecond);

void BM_Baseline_PlainParse4MiB(benchmark::State& state) {
  const std::string body = big_command();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Baseline_PlainParse4MiB)->Unit(benchmark::kMillisecond);

void BM_Encode4MiB(benchmark::State& state) {
  // The message is built once, ahead of the loop, so filling its 4 MiB string isn't part of the
  // measured time.
  const auto message = big_request();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = sync_service::frame_bytes(ipc::encode_from_sync(message));
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Encode4MiB)->Unit(benchmark::kMillisecond);

void BM_Baseline_Memcpy4MiB(benchmark::State& state) {
  std::string from(kMaxFrameBytes, 'x');
  std::string to(kMaxFrameBytes, '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    // The barrier makes the compiler treat memory as read here, so repeated copies of the same
    // bytes aren't dropped as redundant.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_Baseline_Memcpy4MiB)->Unit(benchmark::kMillisecond);

// Reads a 4 MiB frame through the 8 KiB-buffered reader from a pipe fed by another thread.
void BM_ReadFrame4MiBFromPipe(benchmark::State& state) {
  const std::string frame = *sync_service::frame_bytes(big_command());
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    // The writer needs its own thread: a pipe holds far less than 4 MiB, so writing it all before
    // reading would block forever. The thread also closes the write end, which gives the reader an
    // end of file.
    std::thread feeder([&] {
      (void)drel::platform::write_all(fds[1], drel::utils::as_bytes(frame));
      ::close(fds[1]);
    });
    sync_service::FdReader reader(fds[0]);
    benchmark::DoNotOptimize(sync_service::read_frame(reader));
    // Join comes after the read, since the feeder can't finish until the pipe is drained, and
    // before the close, since writing to a pipe without a reader fails. It must also precede the
    // end of this scope, because the thread uses fds by reference.
    feeder.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
// Wall time is used because the work is split over two threads, and the main thread's CPU time
// would leave out its waits for the feeder.
BENCHMARK(BM_ReadFrame4MiBFromPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds a runner without starting a core process: its link writes to /dev/null, and its settings,
// 60 conflict paths and last round give the status a fixed, sizeable content.
struct StatusFixture {
  StatusFixture() {
    auto [tx, rx] = utils::make_channel<sync_service::RunnerEvent>();
    receiver = std::make_unique<sync_service::EventReceiver>(std::move(rx));
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    sync_service::RunnerConfig config;
    config.state_dir = std::filesystem::temp_directory_path() / "drel-bench-status-no-such-folder";
    config.core = std::make_shared<sync_service::StdioCoreLink>(null_fd);
    config.secret_store = std::make_unique<platform::MemorySecretStore>();
    config.watch_user_dir = false;
    config.settings.enabled = true;
    config.settings.backend = ipc::Backend{ipc::WebdavBackend{"https://dav.example.com", "user"}};
    runner = sync_service::runner_new(std::move(config), std::move(tx), std::chrono::steady_clock::now());
    runner->secrets.password = "pw";
    for (int i = 0; i < 60; ++i) runner->conflict_paths.push_back("data/words.conflict-" + std::to_string(i) + ".txt");
    runner->rounds.last = ipc::LastRound{true, 3, 4, 0, std::nullopt, false};
  }
  ~StatusFixture() { ::close(null_fd); }
  // Declared before the runner and so destroyed after it, which keeps the receiving end of the
  // event channel alive for the runner's whole life.
  std::unique_ptr<sync_service::EventReceiver> receiver;
  std::unique_ptr<sync_service::Runner> runner;
  int null_fd = -1;
};

// The common case: the runner changed nothing the status shows, so no frame is sent.
void BM_PublishStatusUnchanged(benchmark::State& state) {
  StatusFixture f;
  // This untimed call publishes the initial status, so the calls in the loop find nothing new.
  sync_service::publish_status(*f.runner);
  for (auto _ : state) sync_service::publish_status(*f.runner);
}
BENCHMARK(BM_PublishStatusUnchanged);

// A changed status: build, compare, encode and write one frame (to /dev/null).
void BM_PublishStatusChanged(benchmark::State& state) {
  StatusFixture f;
  for (auto _ : state) {
    // The new count is what makes each status differ from the last one sent; without it, passes
    // after the first would measure the unchanged case.
    f.runner->rounds.count += 1;
    sync_service::publish_status(*f.runner);
  }
}
BENCHMARK(BM_PublishStatusChanged);

}  // namespace

BENCHMARK_MAIN();
