// Peak memory of a first sync of a large user folder (2 GiB in 8 MiB files by default): the
// round that uploads it from one device and the round that downloads it to a second one,
// beside a baseline that only reads and hashes the same files one at a time. The store is a
// folder on the same disk. DREL_BENCH_MIB and DREL_BENCH_FILE_MIB change the size.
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

}  // namespace

int main() {
  int total_mib = env_int("DREL_BENCH_MIB", 2048);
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
  std::array<std::uint8_t, 32> raw{};
  raw.fill(9);
  drel::sync::SecretKey key(raw);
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
    std::printf("upload round failed: %s\n", drel::sync::format_sync_error(up.error()).c_str());
    return 1;
  }

  reset_peak();
  start = Clock::now();
  auto down = first_round(store, target, key, "pc-b");
  double down_time = seconds_since(start);
  double down_peak = peak_mib();
  if (!down) {
    std::printf("download round failed: %s\n", drel::sync::format_sync_error(down.error()).c_str());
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
