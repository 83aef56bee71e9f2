// Loading the sync state of a large folder ("state.json", 100,000 files by default;
// DREL_BENCH_FILES changes it) as the service does at start, beside a baseline that only reads
// the same file whole and parses it into one JSON tree: wall time, CPU time and the peak
// resident memory each adds to what the process held before it.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_support.h"
#include "drel-sync/content_hash.h"
#include "drel-utils/bytes.h"
#include "drel-utils/json_document.h"
#include "sync/local/state_file.h"

namespace {

namespace fs = std::filesystem;
namespace service = drel::sync_service;
using drel::bench::env_int;
using drel::bench::seconds_since;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Figures {
  double wall = 0, cpu = 0, added_mib = 0;
};

// `step` run once from a reset peak: what it took and the memory it added at its peak.
template <class Step>
Figures measure(Step step) {
  drel::bench::reset_peak();
  const double before = resident_mib();
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  step();
  Figures f;
  f.wall = seconds_since(start);
  f.cpu = cpu_seconds() - cpu_before;
  f.added_mib = drel::bench::peak_mib() - before;
  return f;
}

}  // namespace

int main() {
  const int files = env_int("DREL_BENCH_FILES", 100000);
  std::printf("load average at start: %s\n", drel::bench::load_average().c_str());
  const fs::path dir = fs::temp_directory_path() / ("drel-bench-state-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    service::SyncState state = service::new_sync_state("bench", service::IdSource::Name);
    for (int i = 0; i < files; ++i) {
      const std::string path = "data/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
      drel::sync::Entry& entry = state.files[path];
      entry.hash = drel::sync::ContentHash::of(drel::utils::as_bytes(path));
      entry.lamport = static_cast<std::uint64_t>(i);
      entry.device = "bench";
    }
    service::write_sync_state(dir, state);
  }
  const auto bytes = fs::file_size(dir / service::kStateFileName);

  std::size_t loaded_files = 0;
  const Figures ours = measure([&] {
    auto loaded = service::load_sync_state(dir, "bench", service::IdSource::Name);
    loaded_files = loaded.state.files.size();
  });
  bool parsed = false;
  const Figures tree = measure([&] {
    std::ifstream in(dir / service::kStateFileName, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parsed = drel::utils::json::Document::parse(text).has_value();
  });
  fs::remove_all(dir);
  if (loaded_files != static_cast<std::size_t>(files) || !parsed) {
    std::printf("bench failed: %zu of %d files loaded, parsed %d\n", loaded_files, files, parsed);
    return 1;
  }

  std::printf("state of %d files, %.1f MB on disk\n", files, static_cast<double>(bytes) / 1e6);
  std::printf("  %-44s %8s  %8s  %10s  %8s\n", "", "wall s", "CPU s", "added MiB", "KiB/file");
  auto row = [files](const char* what, const Figures& f) {
    std::printf("  %-44s %8.2f  %8.2f  %10.1f  %8.2f\n", what, f.wall, f.cpu, f.added_mib,
                f.added_mib * 1024.0 / files);
  };
  row("load_sync_state (the state, held)", ours);
  row("read whole + one JSON tree (freed)", tree);
  std::printf("load average at end: %s\n", drel::bench::load_average().c_str());
  return 0;
}
