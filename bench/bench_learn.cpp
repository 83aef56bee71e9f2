// Learning data: recording the changes of a 200,000-row frequency table (one row changed,
// every row changed), combining two 200,000-row contributions, and publishing a lane of
// 50 MB of tables to a folder store (time and peak memory); each beside a baseline measured
// in the same run. DREL_BENCH_LANE_MB changes the lane's size.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "backends/folder_backend.h"
#include "bench_support.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-utils/sha256.h"

namespace {

using drel::bench::peak_mib;
using drel::bench::reset_peak;
namespace fs = std::filesystem;
using namespace drel::sync;

// Tables and contributions share this size, and the half overlap of the two contributions is
// derived from it too.
constexpr int kRows = 200000;

// Makes the same codes and texts for any argument, so two tables differ in counts alone. With 0
// every count is 5; with 1 every row is bumped to 6; with 10 it would be rows 0, 10, 20 and so on.
LearnTable freq_table(int bump_every) {
  LearnTable table = empty_learn_table(LearnKind::Freq);
  for (int n = 0; n < kRows; ++n) {
    std::string code = "ci" + std::to_string(n);
    std::string text = "词" + std::to_string(n);
    // The test for a positive step comes first, so 0 never reaches the modulo.
    std::uint64_t count = 5 + (bump_every > 0 && n % bump_every == 0 ? 1 : 0);
    table.rows.emplace(normalize_row_key(LearnKind::Freq, code, text), TableRow{code, text, count, {"1700000000"}});
  }
  return table;
}

const LearnTable& base_table() {
  static const LearnTable t = freq_table(0);
  return t;
}

void record(benchmark::State& state, const LearnTable& current) {
  std::size_t upserts = 0;
  for (auto _ : state) {
    // Each pass starts from an empty contribution, so it records the whole difference again
    // instead of meeting the rows noted by the pass before.
    Contribution own = empty_contribution(LearnKind::Freq);
    record_table_changes(own, current, base_table(), 1'700'000'000'000, "bench", {});
    upserts = own.upserts.size();
    benchmark::DoNotOptimize(own);
  }
  // Shows how many rows the last pass recorded, so the time can be read beside the amount of
  // change found.
  state.counters["upserts"] = static_cast<double>(upserts);
}

void BM_RecordOneRowChanged(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count, and the copied table need not be rebuilt for each call.
  static const LearnTable current = [] {
    LearnTable t = base_table();
    t.rows.begin()->second.count += 1;
    return t;
  }();
  record(state, current);
}

void BM_RecordAllRowsChanged(benchmark::State& state) {
  static const LearnTable current = freq_table(1);
  record(state, current);
}

// What any change detection costs at least: one walk comparing both tables row by row.
void BM_BaselineCompareTables(benchmark::State& state) {
  static const LearnTable current = freq_table(1);
  for (auto _ : state) {
    std::size_t differ = 0;
    auto a = current.rows.begin();
    // The iterator moves in step with the loop and is never checked against the end, so both
    // tables must hold the same rows in the same order. Here they do, and the counts in each pair
    // are 6 against 5.
    for (const auto& [row, was] : base_table().rows) differ += (a++)->second == was ? 0 : 1;
    benchmark::DoNotOptimize(differ);
  }
}

Contribution contribution(int offset, std::uint64_t gen) {
  Contribution c = empty_contribution(LearnKind::Freq);
  for (int n = 0; n < kRows; ++n) {
    std::string code = "ci" + std::to_string(n + offset);
    std::string text = "词" + std::to_string(n + offset);
    RowKey row = normalize_row_key(LearnKind::Freq, code, text);
    // One row in ten is a removal: 20,000 removals and 180,000 upserts out of 200,000. An offset
    // that is a multiple of 10 keeps the kinds aligned between two contributions: number 100,000
    // is a removal both at offset 0 and at offset 100,000.
    if (n % 10 == 0) {
      c.removals.emplace(row, Removal{code, text, {gen, "bench"}});
    } else {
      c.upserts.emplace(row, Upsert{code, text, {gen, "bench"}, {"1700000000"}, 7});
    }
  }
  return c;
}

// Base and delta overlap by half.
const Contribution& base_contribution() {
  static const Contribution c = contribution(0, 10);
  return c;
}
const Contribution& delta_contribution() {
  // Covers numbers 100,000 to 299,999 against the base's 0 to 199,999, so the two hold 300,000
  // distinct numbers. Its generation, 20 against 10, marks its entries as the later ones.
  static const Contribution c = contribution(kRows / 2, 20);
  return c;
}

void BM_CombineContributions(benchmark::State& state) {
  std::size_t entries = 0;
  for (auto _ : state) {
    Contribution combined = combine_contributions(base_contribution(), delta_contribution());
    entries = combined.upserts.size() + combined.removals.size();
    benchmark::DoNotOptimize(combined);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

// The least a combination does: copy both maps.
void BM_BaselineCopyContributions(benchmark::State& state) {
  for (auto _ : state) {
    Contribution a = base_contribution();
    Contribution b = delta_contribution();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

// Holds the generated tables in memory and owns the temporary folder in which both lane benchmarks
// create their stores. The process id in the folder's name keeps parallel runs apart.
struct Lane {
  fs::path root;
  std::map<std::string, drel::utils::Bytes> files;
  std::uint64_t bytes = 0;
  SecretKey key;

  Lane() {
    root = fs::temp_directory_path() / ("drel-bench-learn-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const char* mb_env = std::getenv("DREL_BENCH_LANE_MB");
    const std::uint64_t target = static_cast<std::uint64_t>(mb_env ? std::atoi(mb_env) : 50) * 1000 * 1000;
    int table = 0;
    // A table ends with the row that takes it to 5,000,000 bytes or the lane to its target. The
    // default of 50,000,000 bytes thus gives ten files, with the total passing the target by less
    // than one row.
    while (bytes < target) {
      std::string text = "#drel-learn 1 freq epoch=0\n";
      for (int n = 0; text.size() < 5'000'000 && bytes + text.size() < target; ++n) {
        // The multiplier scatters the texts instead of counting up with the codes: n = 1 gives
        // 7919 and n = 13 gives 102,947 % 100,003 = 2944. The product is an int, which holds up to
        // n = 271,181; the file size limit stops n at about 91,000.
        text += "+\tci" + std::to_string(table) + "x" + std::to_string(n) + "\t词" + std::to_string(n * 7919 % 100003) +
                "\t" + std::to_string(1'700'000'000'000 + n) + ":bench\t" + std::to_string(n % 97) + "\t1700000000\n";
      }
      bytes += text.size();
      files["schema" + std::to_string(table++) + "/freq.base"] = drel::utils::to_bytes(text);
    }
    std::array<std::uint8_t, 32> raw{};
    raw.fill(9);
    key = SecretKey(raw);
  }
  // Removes every store the benchmarks left under the root, which happens at normal program exit
  // because the only instance is static.
  ~Lane() { fs::remove_all(root); }
};

Lane& lane() {
  // Created on first use, so a run filtered to other benchmarks doesn't generate the lane.
  static Lane l;
  return l;
}

void BM_PublishLaneFirstTime(benchmark::State& state) {
  Lane& l = lane();
  double peak = 0;
  int run = 0;
  for (auto _ : state) {
    // A new folder for each pass keeps objects stored by an earlier pass from being found, so
    // every publish is a first one.
    drel::test::FolderBackend store(l.root / ("publish-" + std::to_string(run++)));
    reset_peak();
    auto index = publish_lane_index(store, l.key, "bench", "nonce", std::nullopt, l.files, {});
    peak = std::max(peak, peak_mib());
    if (!index) state.SkipWithError("publish failed");
  }
  state.counters["MB"] = static_cast<double>(l.bytes) / 1e6;
  state.counters["files"] = static_cast<double>(l.files.size());
  state.counters["peak_MiB"] = peak;
  // Counts the plain table bytes, as the baseline does, so both rates refer to the same amount of
  // data.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
}

// The same bytes stored as they are: the disk's share of a publish.
void BM_BaselinePutPlainFiles(benchmark::State& state) {
  Lane& l = lane();
  double peak = 0;
  int run = 0;
  for (auto _ : state) {
    drel::test::FolderBackend store(l.root / ("plain-" + std::to_string(run++)));
    reset_peak();
    for (const auto& [name, bytes] : l.files) {
      // Naming each object by its hash adds one SHA-256 per file to the baseline's time.
      if (!store.put("plain/" + drel::utils::sha256_hex(bytes), bytes)) state.SkipWithError("put failed");
    }
    peak = std::max(peak, peak_mib());
  }
  state.counters["peak_MiB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
}

}  // namespace

BENCHMARK(BM_RecordOneRowChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordAllRowsChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineCompareTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CombineContributions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineCopyContributions)->Unit(benchmark::kMillisecond);
// The fixed count bounds the disk space used, since each pass leaves its store in place until the
// lane is destroyed.
BENCHMARK(BM_PublishLaneFirstTime)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselinePutPlainFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
