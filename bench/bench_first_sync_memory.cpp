// Peak memory of a first sync of a large user folder (2 GiB in 8 MiB files by default): the
// round that uploads it from one device and the round that downloads it to a second one,
// beside a baseline that only reads and hashes the same files one at a time. The store is a
// folder on the same disk. DREL_BENCH_MIB and DREL_BENCH_FILE_MIB change the size (0 MiB
// skips it). Then a growth table of first syncs of many small files (4 KiB each; counts from
// DREL_BENCH_SMALL_COUNTS, default "1000,10000,50000"): peak MiB and KiB per file, where the
// file map alone needs well under 1 KiB per file.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "backends/folder_backend.h"
#include "bench_support.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/engine/round.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/sha256.h"
#include "sync/local/user_folder_store.h"

namespace {

using drel::bench::env_int;
using drel::bench::peak_mib;
using drel::bench::reset_peak;
using drel::bench::seconds_since;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

drel::sync::SyncResult<drel::sync::RoundOutcome> first_round(drel::sync::StorageBackend& store, const fs::path& folder,
                                                             const drel::sync::SecretKey& key,
                                                             const std::string& device) {
  drel::sync_service::UserFolderStore local({folder,
                                             {},
                                             nullptr,
                                             std::make_shared<drel::sync_service::WrittenHashes>(),
                                             std::make_shared<std::atomic<bool>>(false)});
  drel::sync::RoundState state;
  state.device = device;
  drel::sync::RoundOptions options;
  options.group = "bench";
  options.now = 1'700'000'000;
  return drel::sync::sync_round(store, {"bench", drel::sync::DeviceKind::Desktop}, local, state, key, options);
}

// Writes `count` files of 4 KiB of random bytes under `folder`, 100 to a directory.
void write_small_files(const fs::path& folder, int count) {
  std::mt19937_64 random(11);
  std::vector<std::uint64_t> block(4096 / 8);
  for (int i = 0; i < count; ++i) {
    for (auto& word : block) word = random();
    fs::path path = folder / ("d" + std::to_string(i / 100)) / ("small" + std::to_string(i) + ".bin");
    if (i % 100 == 0) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// One row of the growth table: a fresh store, the upload round from one device and the
// download round to a second one, each with its own peak.
bool small_files_row(const fs::path& root, int count, const drel::sync::SecretKey& key) {
  fs::remove_all(root);
  write_small_files(root / "a", count);
  fs::create_directories(root / "b");
  drel::test::FolderBackend store(root / "store");
  (void)drel::sync::init_remote_store(store, key);
  double peaks[2] = {0, 0};
  double times[2] = {0, 0};
  const char* devices[2] = {"pc-a", "pc-b"};
  const char* folders[2] = {"a", "b"};
  for (int step = 0; step < 2; ++step) {
    reset_peak();
    double before = peak_mib();
    auto start = Clock::now();
    auto outcome = first_round(store, root / folders[step], key, devices[step]);
    times[step] = seconds_since(start);
    peaks[step] = peak_mib() - before;
    if (!outcome) {
      std::printf("round on %s failed: %s\n", devices[step], drel::sync::log_text(outcome.error()).c_str());
      return false;
    }
  }
  auto per_file_kib = [count](double mib) { return mib * 1024.0 / count; };
  std::printf("  %7d | %7.2f s %8.1f MiB %6.2f KiB | %7.2f s %8.1f MiB %6.2f KiB\n", count, times[0], peaks[0],
              per_file_kib(peaks[0]), times[1], peaks[1], per_file_kib(peaks[1]));
  fs::remove_all(root);
  return true;
}

std::vector<int> small_counts() {
  std::vector<int> counts;
  const char* text = std::getenv("DREL_BENCH_SMALL_COUNTS");
  std::string list = text ? text : "1000,10000,50000";
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (int n = std::atoi(list.substr(at, end - at).c_str()); n > 0) counts.push_back(n);
    at = end + 1;
  }
  return counts;
}

// Peak growth over memory in use before the round, for many small files.
int small_files_table(const drel::sync::SecretKey& key) {
  fs::path root = fs::temp_directory_path() / ("drel-bench-first-sync-small-" + std::to_string(::getpid()));
  std::printf("first sync of small files (4 KiB each): peak growth over memory in use before the round\n");
  std::printf("    files |            upload round (pc-a) |          download round (pc-b)\n");
  for (int count : small_counts()) {
    if (!small_files_row(root, count, key)) return 1;
  }
  return 0;
}

int large_files(int total_mib, const drel::sync::SecretKey& key) {
  int file_mib = env_int("DREL_BENCH_FILE_MIB", 8);
  int files = std::max(1, total_mib / file_mib);
  fs::path root = fs::temp_directory_path() / ("drel-bench-first-sync-memory-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path source = root / "a";
  fs::path target = root / "b";
  fs::create_directories(target);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(static_cast<std::size_t>(file_mib) * 1024 * 1024 / 8);
  for (int i = 0; i < files; ++i) {
    for (auto& word : block) word = random();
    fs::path path = source / ("f" + std::to_string(i % 16)) / ("file" + std::to_string(i) + ".bin");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  block = {};

  drel::test::FolderBackend store(root / "store");
  (void)drel::sync::init_remote_store(store, key);

  reset_peak();
  auto start = Clock::now();
  std::size_t hashed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    drel::utils::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    hashed += drel::utils::sha256_hex(bytes).size();
  }
  double baseline_time = seconds_since(start);
  double baseline_peak = peak_mib();

  reset_peak();
  start = Clock::now();
  auto up = first_round(store, source, key, "pc-a");
  double up_time = seconds_since(start);
  double up_peak = peak_mib();
  if (!up) {
    std::printf("upload round failed: %s\n", drel::sync::log_text(up.error()).c_str());
    return 1;
  }

  reset_peak();
  start = Clock::now();
  auto down = first_round(store, target, key, "pc-b");
  double down_time = seconds_since(start);
  double down_peak = peak_mib();
  if (!down) {
    std::printf("download round failed: %s\n", drel::sync::log_text(down.error()).c_str());
    return 1;
  }

  std::printf("first sync of %d MiB in %d files of %d MiB\n", files * file_mib, files, file_mib);
  std::printf("  baseline read+hash   : %7.2f s  peak %8.1f MiB\n", baseline_time, baseline_peak);
  std::printf("  upload round (pc-a)  : %7.2f s  peak %8.1f MiB  (%zu uploaded)\n", up_time, up_peak,
              up->uploaded.size());
  std::printf("  download round (pc-b): %7.2f s  peak %8.1f MiB  (%zu downloaded)\n", down_time, down_peak,
              down->downloaded.size());
  fs::remove_all(root);
  return hashed == 0;
}

}  // namespace

int main() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(9);
  drel::sync::SecretKey key(raw);
  int total_mib = env_int("DREL_BENCH_MIB", 2048);
  if (total_mib > 0 && large_files(total_mib, key) != 0) return 1;
  return small_files_table(key);
}
