// The learning round: a device joining three peers whose frequency tables hold 200,000 rows
// each (its first round rebuilds the table from all three lanes), then the cost a round adds
// when no learning data changed, on that device and on one of the peers that owns its rows;
// beside a baseline that only reads, parses, formats and writes the same table once. Time and peak memory.
// DREL_BENCH_LEARN_ROWS changes the row count.
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "backends/memory_backend.h"
#include "bench_support.h"
#include "drel-sync/learn/testing/learn_device.h"

namespace {

using drel::bench::peak_mib;
using drel::bench::reset_peak;
using namespace drel::sync;
using drel::sync::testing::LearnDevice;

int row_count() {
  const char* env = std::getenv("DREL_BENCH_LEARN_ROWS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 200000;
}

// Every peer learned every row, with its own counts.
std::string big_table(int rows, int peer) {
  std::string text(drel::sync::testing::kFreqHead);
  for (int i = 0; i < rows; ++i) {
    text += "k" + std::to_string(i) + "\t字" + std::to_string(i) + "\t" + std::to_string(1 + (i + peer) % 7) + "\t1\n";
  }
  return text;
}

struct World {
  drel::test::MemoryBackend store;
  std::vector<std::unique_ptr<LearnDevice>> peers;
  std::unique_ptr<LearnDevice> joiner;
};

World& world() {
  static World* w = [] {
    auto* made = new World;
    drel::utils::set_stderr_sink_for_tests([](std::string_view) {});
    for (int p = 0; p < 3; ++p) {
      made->peers.push_back(std::make_unique<LearnDevice>("peer-" + std::to_string(p)));
      made->peers.back()->write_table("pinyin/freq", big_table(row_count(), p));
      if (!made->peers.back()->round(made->store)) std::abort();
    }
    made->joiner = std::make_unique<LearnDevice>("joiner");
    return made;
  }();
  return *w;
}

void run_round(
    benchmark::State& state, bool first,
    LearnDevice& (*who)(World&) = [](World& w) -> LearnDevice& { return *w.joiner; }) {
  World& w = world();
  LearnDevice& device = who(w);
  // A peer has not yet merged the lanes published after its own: that round is no quiet one.
  if (!first) {
    device.context.now += 60;
    if (!device.round(w.store)) state.SkipWithError("settling round");
  }
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    device.context.now += 60;
    auto outcome = device.round(w.store);
    if (!outcome) state.SkipWithError(outcome.error().c_str());
    peak = std::max(peak, peak_mib());
  }
  state.counters["peak_MiB"] = peak;
  if (first) state.counters["rows"] = static_cast<double>(w.joiner->rows("pinyin/freq").size());
}

void BM_FirstRoundMergingThreePeers(benchmark::State& state) { run_round(state, true); }
void BM_RoundWithNoLearningChange(benchmark::State& state) { run_round(state, false); }
// A device that owns its 200,000 rows also settles its lane (base and delta) each round.
void BM_OwnerRoundWithNoLearningChange(benchmark::State& state) {
  run_round(state, false, [](World& w) -> LearnDevice& { return *w.peers.front(); });
}

void BM_BaselineParseFormatWriteTable(benchmark::State& state) {
  World& w = world();
  const std::string text = w.joiner->table_text("pinyin/freq");
  const auto path = w.joiner->folder.path() / "baseline.table.yaml";
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    auto table = parse_learn_table(LearnKind::Freq, text);
    const std::string out = format_learn_table(*table, table->rows, LearnKind::Freq, "pinyin/freq", "0");
    if (!write_file_replacing(path, drel::utils::as_bytes(out))) state.SkipWithError("write");
    peak = std::max(peak, peak_mib());
  }
  state.counters["peak_MiB"] = peak;
}

BENCHMARK(BM_FirstRoundMergingThreePeers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundWithNoLearningChange)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerRoundWithNoLearningChange)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineParseFormatWriteTable)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
