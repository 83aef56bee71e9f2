// A round that finds nothing to do, in-process over a folder store on the same disk, beside
// `sha256sum` of the same files (the ratio is the figure this bench is judged by), then a
// growth table of no-change rounds from 1,000 files up: time per file and peak memory above
// what the process held before the round. The rounds keep their hash cache in a state folder
// as the service does.
// DREL_BENCH_FILES / DREL_BENCH_FILE_KB size the main folder (10,000 x 50 KB);
// DREL_BENCH_GROWTH lists the table's sizes (default "1000,10000"; "1000,10000,50000,100000"
// for the whole table) with DREL_BENCH_GROWTH_KB per file (4); DREL_BENCH_RUNS rounds each (3).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backends/folder_backend.h"
#include "bench_support.h"
#include "drel-sync/engine/round.h"
#include "drel-sync/remote/header.h"
#include "sync/local/user_folder_store.h"

namespace {

using drel::bench::env_int;
using drel::bench::peak_mib;
using drel::bench::reset_peak;
using drel::bench::seconds_since;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Library {
  fs::path root;
  fs::path folder;
  std::unique_ptr<drel::test::FolderBackend> store;
  drel::sync::SecretKey key;
  drel::sync::RoundState state;
  std::vector<std::string> names;
  std::uint64_t bytes = 0;

  Library(int files, int kb) {
    root = fs::temp_directory_path() / ("drel-bench-round-" + std::to_string(::getpid()) + "-" + std::to_string(files));
    folder = root / "user";
    fs::remove_all(root);
    fs::create_directories(root / "state");
    std::string content(static_cast<std::size_t>(kb) * 1024, 'x');
    for (int i = 0; i < files; ++i) {
      std::string name = "data/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
      fs::create_directories((folder / name).parent_path());
      std::snprintf(content.data(), content.size(), "file %d ", i);  // distinct contents
      std::ofstream(folder / name, std::ios::binary)
          .write(content.data(), static_cast<std::streamsize>(content.size()));
      names.push_back(std::move(name));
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
    drel::sync_service::UserFolderStore local({folder,
                                               {},
                                               nullptr,
                                               std::make_shared<drel::sync_service::WrittenHashes>(),
                                               std::make_shared<std::atomic<bool>>(false),
                                               &drel::platform::system_file_system(),
                                               root / "state" / std::string(drel::sync_service::kHashCacheFileName)});
    drel::sync::LocalNamespace space{"bench", drel::sync::DeviceKind::Desktop};
    drel::sync::RoundOptions options;
    options.group = "bench";
    options.now = 1'700'000'000;
    return drel::sync::sync_round(*store, space, local, state, key, options);
  }
};

struct Measured {
  double first_s = 0, round_s = 0, peak_mib = 0, above_mib = 0;
  bool ok = true;
};

// The first round uploads everything; the file times then need a tick to settle before the
// cache trusts them, so one more round (which re-reads the files written in the last tick)
// runs before the measured ones.
Measured measure(Library& lib, int runs) {
  Measured m;
  auto start = Clock::now();
  auto first = lib.round();
  m.first_s = seconds_since(start);
  if (!first) {
    std::printf("first round failed: %s\n", drel::sync::log_text(first.error()).c_str());
    m.ok = false;
    return m;
  }
  ::sleep(3);
  (void)lib.round();
  std::vector<double> walls;
  for (int run = 0; run < runs; ++run) {
    reset_peak();
    const double before = resident_mib();
    start = Clock::now();
    auto outcome = lib.round();
    walls.push_back(seconds_since(start));
    m.peak_mib = std::max(m.peak_mib, peak_mib());
    m.above_mib = std::max(m.above_mib, peak_mib() - before);
    if (!outcome || outcome->published) m.ok = false;
  }
  std::sort(walls.begin(), walls.end());
  m.round_s = walls[walls.size() / 2];
  return m;
}

std::vector<int> growth_sizes() {
  const char* text = std::getenv("DREL_BENCH_GROWTH");
  std::istringstream in(text ? text : "1000,10000");
  std::vector<int> sizes;
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) sizes.push_back(std::atoi(item.c_str()));
  }
  return sizes;
}

}  // namespace

int main() {
  const int runs = std::max(1, env_int("DREL_BENCH_RUNS", 3));
  std::printf("load average at start: %s\n", drel::bench::load_average().c_str());
  {
    const int files = env_int("DREL_BENCH_FILES", 10000);
    Library lib(files, env_int("DREL_BENCH_FILE_KB", 50));
    const Measured m = measure(lib, runs);
    std::vector<drel::bench::ChildFigures> sums;
    for (int run = 0; run < runs; ++run) sums.push_back(drel::bench::sha256sum_of(lib.folder, lib.names));
    std::sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.wall < b.wall; });
    const auto& sum = sums[sums.size() / 2];
    std::printf("no-change round over %d files / %.1f MB, median of %d (warm page cache)%s\n", files,
                static_cast<double>(lib.bytes) / 1e6, runs, m.ok ? "" : "  FAILED: a round changed something");
    std::printf("  first round (uploads everything)   %9.2f s\n", m.first_s);
    std::printf("  no-change round                    %9.3f s   peak %.1f MiB (%.1f above resident)\n", m.round_s,
                m.peak_mib, m.above_mib);
    std::printf("  sha256sum of the same files        %9.3f s   peak %.1f MiB\n", sum.wall, sum.peak_mib);
    std::printf("  ratio round / sha256sum            %9.3f   (goal <= 0.1)\n",
                sum.wall > 0 ? m.round_s / sum.wall : 0);
  }

  const int kb = env_int("DREL_BENCH_GROWTH_KB", 4);
  std::printf("growth of the no-change round (%d KB files, median of %d)\n", kb, runs);
  std::printf("  %8s  %10s  %10s  %10s  %12s  %14s\n", "files", "round ms", "us/file", "peak MiB", "above MiB",
              "bytes/file above");
  for (int files : growth_sizes()) {
    Library lib(files, kb);
    const Measured m = measure(lib, runs);
    std::printf("  %8d  %10.1f  %10.2f  %10.1f  %12.1f  %14.0f%s\n", files, m.round_s * 1e3, m.round_s * 1e6 / files,
                m.peak_mib, m.above_mib, m.above_mib * 1048576.0 / files, m.ok ? "" : "  FAILED");
  }
  std::printf("load average at end: %s\n", drel::bench::load_average().c_str());
  return 0;
}
