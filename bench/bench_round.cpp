// A round that finds nothing to do over a user folder of 10,000 files / 500 MB (time and
// peak memory), beside a baseline that only reads and hashes the same files. The store is a
// folder on the same disk. DREL_BENCH_FILES and DREL_BENCH_FILE_KB change the size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <malloc.h>
#include <unistd.h>

#include "bench_support.h"
#include "backends/folder_backend.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/engine/round.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/sha256.h"
#include "sync/local/user_folder_store.h"

namespace {

using drel::bench::env_int;
using drel::bench::peak_mib;
using drel::bench::reset_peak;
namespace fs = std::filesystem;

struct Library {
  fs::path root;
  fs::path folder;
  std::unique_ptr<drel::test::FolderBackend> store;
  drel::sync::SecretKey key;
  drel::sync::RoundState state;
  int files = 0;
  std::uint64_t bytes = 0;

  Library() {
    root = fs::temp_directory_path() / ("drel-bench-round-" + std::to_string(::getpid()));
    folder = root / "user";
    fs::remove_all(root);
    files = env_int("DREL_BENCH_FILES", 10000);
    int kb = env_int("DREL_BENCH_FILE_KB", 50);
    std::string content(static_cast<std::size_t>(kb) * 1024, 'x');
    for (int i = 0; i < files; ++i) {
      fs::path path = folder / ("data/d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(path.parent_path());
      std::snprintf(content.data(), content.size(), "file %d ", i);  // distinct contents
      std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
      bytes += content.size();
    }
    store = std::make_unique<drel::test::FolderBackend>(root / "store");
    std::array<std::uint8_t, 32> raw{};
    raw.fill(7);
    key = drel::sync::SecretKey(raw);
    (void)drel::sync::init_remote_store(*store, key);
    state.device = "bench";
  }
  ~Library() { fs::remove_all(root); }

  drel::sync::SyncResult<drel::sync::RoundOutcome> round() {
    drel::sync_service::UserFolderStore local({folder, {}, nullptr, std::make_shared<drel::sync_service::WrittenHashes>(),
                                              std::make_shared<std::atomic<bool>>(false)});
    drel::sync::LocalNamespace space{"bench", drel::sync::DeviceKind::Desktop};
    drel::sync::RoundOptions options;
    options.group = "bench";
    options.now = 1'700'000'000;
    return drel::sync::sync_round(*store, space, local, state, key, options);
  }
};

Library& library() {
  static Library lib;
  static bool first = [] {
    auto outcome = lib.round();
    std::printf("first round: %s, %zu uploaded\n", outcome ? "ok" : drel::sync::format_sync_error(outcome.error()).c_str(),
                outcome ? outcome->uploaded.size() : 0);
    return true;
  }();
  (void)first;
  return lib;
}

void BM_NoChangeRound(benchmark::State& state) {
  Library& lib = library();
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    auto outcome = lib.round();
    peak = std::max(peak, peak_mib());
    if (!outcome || outcome->published) state.SkipWithError("the round changed something");
  }
  state.counters["files"] = lib.files;
  state.counters["MB"] = static_cast<double>(lib.bytes) / 1e6;
  state.counters["peak_MiB"] = peak;
}

void BM_BaselineReadAndHash(benchmark::State& state) {
  Library& lib = library();
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    std::size_t hashed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(lib.folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      drel::utils::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      hashed += drel::utils::sha256_hex(bytes).size();
    }
    benchmark::DoNotOptimize(hashed);
    peak = std::max(peak, peak_mib());
  }
  state.counters["peak_MiB"] = peak;
}

}  // namespace

BENCHMARK(BM_NoChangeRound)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineReadAndHash)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
