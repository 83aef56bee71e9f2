// The learning round: a device joining three peers whose frequency tables hold 200,000 rows
// each (its first round rebuilds the table from all three lanes), then the rounds that follow:
// with no learning change and with one row changed, on that device and on one of the peers
// that owns its rows. Each is measured both as a new process runs it (every group rebuilt) and
// as the service runs it between rounds (the groups whose inputs have not moved are skipped).
// Beside them the baselines of the same run: a stat of the tables plus the listing of the
// store that the round makes anyway, and the same with the in-place rewrite of last_ok that
// every successful round makes (with its looks at the state file); the one save of the
// learning state a successful round must make; and reading, parsing, formatting and writing
// the table once, both with its rows parsed into a map and with them walked one at a time from
// the text (the fair baseline: a round holds no map). Time and peak memory (absolute, per row,
// and above what was resident before the round); the absolute peak is the program's, the
// in-memory store's and the measured device's alone, as the other devices let go of what they
// hold first. DREL_BENCH_LEARN_ROWS changes the row count, DREL_BENCH_QUIET_ROUNDS the number
// of remembered quiet rounds (many, to profile them). The rounds measured in a row print the
// first apart from the mean of those after it: the first one-row round follows quiet rounds,
// after which the service holds nothing parsed of the group, while the rounds after it find
// the texts the round before parsed. "rows_merged" counts the rebuilds per round that merged
// only the edited rows, "state_saves" the saves of the learning state per round (a rewrite of
// last_ok alone counts as one).
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "backends/memory_backend.h"
#include "bench_support.h"
#include "drel-platform/free_memory.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_state_file.h"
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

int quiet_rounds() {
  const char* env = std::getenv("DREL_BENCH_QUIET_ROUNDS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 5;
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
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
  // Destroyed at exit, so the devices' folders (tens of MB each) do not stay behind.
  static const std::unique_ptr<World> w = [] {
    // The allocator set as the service sets it: large blocks in mappings of their own, given
    // back when freed, so what a round frees is not left resident.
    drel::platform::keep_large_blocks_apart();
    auto made = std::make_unique<World>();
    drel::utils::set_stderr_sink_for_tests([](std::string_view) {});
    std::printf("load average: %s\n", drel::bench::load_average().c_str());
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

// Each device is a process of its own on its own machine: what the others hold between their
// rounds is let go before the measured device's rounds, so the peak is this device's (beside
// the in-memory store and the program itself).
void measure_alone(World& w, LearnDevice& measured) {
  for (auto& peer : w.peers) {
    if (peer.get() != &measured) peer->forget_memory();
  }
  if (w.joiner.get() != &measured) w.joiner->forget_memory();
}

// The joiner once its first round has rebuilt its tables from the three lanes, made here when
// no measure has made it yet. The baselines read those tables and the state that round saved,
// so whatever a filter leaves out, they measure the rows the rounds work on.
// BM_FirstRoundMergingThreePeers, registered first, measures that round itself.
LearnDevice& joiner(World& w) {
  LearnDevice& device = *w.joiner;
  if (!learn_state_exists(device.context.state_dir, device.context.library)) {
    device.context.now += 60;
    if (!device.round(w.store)) std::abort();
  }
  return device;
}
LearnDevice& owner(World& w) { return *w.peers.front(); }

enum class Mode { EveryGroup, Remembered };

// Changes the count of one row of the device's table, as typing would.
void change_one_row(LearnDevice& device, int iteration) {
  std::string text = device.table_text("pinyin/freq");
  const std::string row = "\nk7\t字7\t";
  const std::size_t at = text.find(row);
  if (at == std::string::npos) std::abort();
  const std::size_t count = at + row.size();
  text.replace(count, text.find('\t', count) - count, std::to_string(100 + iteration));
  device.write_table("pinyin/freq", text);
}

void run_round(benchmark::State& state, LearnDevice& (*who)(World&), Mode mode, bool change) {
  World& w = world();
  LearnDevice& device = who(w);
  measure_alone(w, device);
  device.use_memo = mode == Mode::Remembered;
  device.keep_state = mode == Mode::Remembered;
  // A peer has not yet merged the lanes published after its own: that round is no quiet one.
  device.context.now += 60;
  if (!device.round(w.store)) state.SkipWithError("settling round");
  if (mode == Mode::Remembered) {
    // Between the service's rounds the files written last have long settled: wait out the
    // tick within which a file's times cannot be trusted, then let one round take note.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    device.context.now += 60;
    if (!device.round(w.store)) state.SkipWithError("noting round");
  }
  const std::uint64_t reused_before = device.memo.reused();
  const std::uint64_t merged_before = device.memo.rows_merged();
  const std::uint64_t saves_before = learn_state_saves();
  double peak = 0, above = 0, first_ms = 0, later_ms = 0;
  int iteration = 0, rounds = 0;
  for (auto _ : state) {
    // Setting up the measure (trimming the heap can take long) is not part of the round.
    state.PauseTiming();
    if (change) change_one_row(device, iteration++);
    reset_peak();
    const double before = resident_mib();
    state.ResumeTiming();
    device.context.now += 60;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = device.round(w.store);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    (rounds++ == 0 ? first_ms : later_ms) += ms;
    // The round's own time: pausing and resuming the framework's timers takes system calls of
    // its own, which would add nearly half again to a quiet round; the baselines pay none.
    state.SetIterationTime(ms / 1000.0);
    if (!outcome) state.SkipWithError(outcome.error().c_str());
    const double top = peak_mib();
    peak = std::max(peak, top);
    above = std::max(above, top - before);
  }
  const double rows = row_count();
  state.counters["peak_MiB"] = peak;
  state.counters["peak_B_per_row"] = peak * 1048576.0 / rows;
  state.counters["above_B_per_row"] = above * 1048576.0 / rows;
  state.counters["first_ms"] = first_ms;
  state.counters["then_ms"] = rounds > 1 ? later_ms / (rounds - 1) : 0;
  state.counters["groups_reused"] =
      static_cast<double>(device.memo.reused() - reused_before) / static_cast<double>(state.iterations());
  state.counters["rows_merged"] =
      static_cast<double>(device.memo.rows_merged() - merged_before) / static_cast<double>(state.iterations());
  state.counters["state_saves"] =
      static_cast<double>(learn_state_saves() - saves_before) / static_cast<double>(state.iterations());
  device.use_memo = true;
  device.keep_state = false;
}

void BM_FirstRoundMergingThreePeers(benchmark::State& state) {
  World& w = world();
  if (learn_state_exists(w.joiner->context.state_dir, w.joiner->context.library)) {
    return state.SkipWithError("the joiner has made its first round already");
  }
  measure_alone(w, *w.joiner);
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    w.joiner->context.now += 60;
    auto outcome = w.joiner->round(w.store);
    if (!outcome) state.SkipWithError(outcome.error().c_str());
    peak = std::max(peak, peak_mib());
  }
  state.counters["peak_MiB"] = peak;
  state.counters["rows"] = static_cast<double>(w.joiner->rows("pinyin/freq").size());
}

void BM_QuietRoundEveryGroup(benchmark::State& s) { run_round(s, joiner, Mode::EveryGroup, false); }
void BM_QuietRoundRemembered(benchmark::State& s) { run_round(s, joiner, Mode::Remembered, false); }
// A device that owns its 200,000 rows also settles its lane (base and delta) each round.
void BM_OwnerQuietRoundEveryGroup(benchmark::State& s) { run_round(s, owner, Mode::EveryGroup, false); }
void BM_OwnerQuietRoundRemembered(benchmark::State& s) { run_round(s, owner, Mode::Remembered, false); }
// The owner edits one row: recorded, published as a delta and merged with the three lanes.
void BM_OwnerOneRowRoundEveryGroup(benchmark::State& s) { run_round(s, owner, Mode::EveryGroup, true); }
void BM_OwnerOneRowRoundRemembered(benchmark::State& s) { run_round(s, owner, Mode::Remembered, true); }

// The least a quiet round does: a stat of every table it looks after and the store's listing
// the round makes in any case.
void BM_BaselineStatTablesAndListing(benchmark::State& state) {
  World& w = world();
  const LearnContext& context = joiner(w).context;
  const auto groups = list_local_learn_tables(context.userdata_dir, true, true);
  for (auto _ : state) {
    std::size_t present = 0;
    for (const auto& group : groups) {
      struct stat info {};
      present += ::stat(group.path.c_str(), &info) == 0 ? 1 : 0;
    }
    auto keys = list_learn_keys(w.store);
    if (!keys) state.SkipWithError("listing");
    benchmark::DoNotOptimize(present);
  }
  state.counters["tables"] = static_cast<double>(groups.size());
}

// What no quiet round can leave out on top of that: every successful round moves "last_ok",
// so the stats and the listing are joined by a look at the state file, the rewrite of its ten
// digits in place and the look that learns the file's new times (the next round's check that
// nobody else wrote it). On a copy of the joiner's state file, so the device's own is untouched.
void BM_BaselineStatTablesListingAndLastOk(benchmark::State& state) {
  World& w = world();
  const LearnContext& context = joiner(w).context;
  const auto groups = list_local_learn_tables(context.userdata_dir, true, true);
  const std::filesystem::path copy = w.joiner->folder.path() / "baseline.state.json";
  std::filesystem::copy_file(learn_state_file(context.state_dir, context.library), copy,
                             std::filesystem::copy_options::overwrite_existing);
  const int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return state.SkipWithError("open");
  const off_t at = static_cast<off_t>(std::filesystem::file_size(copy) / 2);
  std::uint64_t seconds = 1'700'000'000;
  for (auto _ : state) {
    std::size_t present = 0;
    struct stat info {};
    for (const auto& group : groups) present += ::stat(group.path.c_str(), &info) == 0 ? 1 : 0;
    auto keys = list_learn_keys(w.store);
    if (!keys) state.SkipWithError("listing");
    present += ::stat(copy.c_str(), &info) == 0 ? 1 : 0;
    const std::string digits = std::to_string(seconds += 60);
    if (::pwrite(fd, digits.data(), digits.size(), at) != static_cast<ssize_t>(digits.size())) {
      state.SkipWithError("write");
    }
    present += ::fstat(fd, &info) == 0 ? 1 : 0;
    benchmark::DoNotOptimize(present);
  }
  ::close(fd);
  std::filesystem::remove(copy);
  state.counters["tables"] = static_cast<double>(groups.size());
}

// The one save of the learning state a successful round must make ("last_ok" moves).
void BM_BaselineSaveStateOnce(benchmark::State& state, LearnDevice& (*who)(World&)) {
  World& w = world();
  LearnDevice& device = who(w);
  // The state as the device's last round saved it (the device may have let it go since).
  auto saved = load_own_learn_state(device.context);
  if (!saved) return state.SkipWithError("load");
  for (auto _ : state) {
    if (!save_learn_state(device.context, *saved)) state.SkipWithError("save");
  }
}
void BM_BaselineSaveJoinerState(benchmark::State& s) { BM_BaselineSaveStateOnce(s, joiner); }
void BM_BaselineSaveOwnerState(benchmark::State& s) { BM_BaselineSaveStateOnce(s, owner); }

// The table's text parsed, formatted by `format` and written (the text is at hand already).
template <class Format>
void baseline_format_write(benchmark::State& state, Format format) {
  LearnDevice& device = joiner(world());
  const auto path = device.folder.path() / "baseline.table.yaml";
  double peak = 0, above = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = device.table_text("pinyin/freq");
    reset_peak();
    const double before = resident_mib();
    state.ResumeTiming();
    const std::string out = format(text);
    if (!write_file_replacing(path, drel::utils::as_bytes(out))) state.SkipWithError("write");
    const double top = peak_mib();
    peak = std::max(peak, top);
    above = std::max(above, top - before);
  }
  state.counters["peak_MiB"] = peak;
  state.counters["peak_B_per_row"] = peak * 1048576.0 / row_count();
  state.counters["above_B_per_row"] = above * 1048576.0 / row_count();
  state.counters["rows"] = static_cast<double>(device.rows("pinyin/freq").size());
}

// Every row parsed into a map, as the rebuild of a group once held it.
void BM_BaselineParseFormatWriteTable(benchmark::State& state) {
  baseline_format_write(state, [](const std::string& text) {
    auto table = parse_learn_table(LearnKind::Freq, text);
    return format_learn_table(*table, table->rows, LearnKind::Freq, "pinyin/freq", "0");
  });
}

// The fair baseline: the text held once, its rows walked one at a time into one output text.
void BM_BaselineWalkFormatWriteTable(benchmark::State& state) {
  baseline_format_write(state, [](const std::string& text) {
    auto frame = parse_learn_table_frame(LearnKind::Freq, text);
    auto each_row = [&](const TableRowSink& take) {
      std::vector<std::string_view> extras;
      for (auto rows = TableRowCursor::open(LearnKind::Freq, text); !rows->done(); rows->advance()) {
        const TableRow& row = rows->row();
        extras.assign(row.extras.begin(), row.extras.end());
        take(TableRowView{row.key, row.text, row.count, extras});
      }
    };
    return format_learn_table_with(frame->table, each_row, LearnKind::Freq, "pinyin/freq", "0");
  });
}

BENCHMARK(BM_FirstRoundMergingThreePeers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuietRoundEveryGroup)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuietRoundRemembered)->UseManualTime()->Iterations(quiet_rounds())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerQuietRoundEveryGroup)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerQuietRoundRemembered)->UseManualTime()->Iterations(quiet_rounds())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerOneRowRoundEveryGroup)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnerOneRowRoundRemembered)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineStatTablesAndListing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineStatTablesListingAndLastOk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineSaveJoinerState)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSaveOwnerState)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineParseFormatWriteTable)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineWalkFormatWriteTable)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
