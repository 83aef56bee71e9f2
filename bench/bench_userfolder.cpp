// User-folder figures: listing and hashing a generated folder (cold and warm page cache) beside
// sha256sum over the same files, the watcher's event-to-processed latency under a burst of
// changes, and a batch apply of many small files.
//
//   bench_userfolder [--files N] [--megabytes M] [--burst N] [--batch N] [--small] [--dir PATH]
// Defaults: 10,000 files / 500 MB, a burst of 5,000 changes, a batch of 2,000 files.
// --small: 2,000 files / 100 MB, burst 1,000, batch 500 (quick runs).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "drel-sync-ipc/messages.h"
#include "sync/core/core_link.h"
#include "sync/local/change_scan.h"
#include "sync/local/user_dir_watch.h"
#include "sync/local/user_file.h"
#include "sync/local/user_folder_store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace drel;
using namespace drel::sync_service;

namespace {

using drel::bench::seconds_since;
// Sizes for the three benchmarks, with the defaults of a full run. main sets dir to a new
// temporary folder, and each benchmark works in its own subfolder of it.
struct Options {
  std::size_t files = 10'000;
  std::size_t megabytes = 500;
  std::size_t burst = 5'000;
  std::size_t batch = 2'000;
  fs::path dir;
};

// Stands in for the connection to the core: requests are answered at once with an empty JSON value
// and messages are dropped. The store can then run alone, with no time spent on another process.
class QuietCore : public CoreLink {
 public:
  ReplyOutcome core_request(std::string_view, utils::json::Value) override { return utils::json::Value(); }
  void core_send(const ipc::FromSync&) override {}
};

// Files of varied sizes in nested folders, about `megabytes` in total.
std::vector<std::string> generate(const fs::path& root, std::size_t files, std::size_t megabytes) {
  // The fixed seed gives the same sizes and bytes on every run with the same options, so runs can
  // be compared.
  std::mt19937_64 rng(42);
  // 500 MB over 10,000 files gives 52,428 bytes. The number of files must not be 0.
  std::size_t average = megabytes * 1024 * 1024 / files;
  // Sizes run from a quarter to seven quarters of the average, so their mean stays at the average:
  // 13,107 to 91,749 bytes for 52,428.
  std::uniform_int_distribution<std::size_t> size_of(average / 4, average * 7 / 4);
  // Must stay larger than the largest file, or the subtraction in the offset below would wrap.
  // With an average of 52,428 it holds 108,952 bytes, at least 17,203 more than any file.
  std::vector<char> block(average * 2 + 4096);
  for (auto& byte : block) byte = static_cast<char>(rng());
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files; ++i) {
    // The two remainders spread the files over up to 350 folders: file 123 becomes
    // data/d23/s4/f123.yaml.
    std::string path =
        "data/d" + std::to_string(i % 50) + "/s" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".yaml";
    fs::create_directories((root / path).parent_path());
    std::ofstream out(root / path, std::ios::binary);
    std::size_t size = size_of(rng);
    // The files are cut from one random block, each starting 131 bytes further on, so file 2
    // starts at 262. The remainder keeps offset plus size inside the block.
    std::size_t offset = (i * 131) % (block.size() - size);
    out.write(block.data() + offset, static_cast<std::streamsize>(size));
    paths.push_back(std::move(path));
  }
  return paths;
}

// Drops the files' pages from the page cache so the next read comes from the disk.
void evict(const fs::path& root, const std::vector<std::string>& paths) {
  ::sync();
  // The sync has to come first, because POSIX_FADV_DONTNEED leaves pages that are not yet written
  // to disk in the cache. A file that can't be opened is skipped.
  for (const auto& path : paths) {
    int fd = ::open((root / path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The sizes are random, so the speeds are worked out from the bytes really on disk, not from the
// requested total.
std::uint64_t total_bytes(const fs::path& root, const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const auto& path : paths) total += fs::file_size(root / path);
  return total;
}

// Times creating the store, scanning and reading every file found. Each call starts with a new
// WrittenHashes, so the warm run gains from the page cache and not from hashes kept by the cold
// one.
double time_store_read(const fs::path& root) {
  auto start = Clock::now();
  UserFolderStore store({root,
                         {},
                         std::make_shared<QuietCore>(),
                         std::make_shared<WrittenHashes>(),
                         std::make_shared<std::atomic<bool>>(false)});
  auto scanned = store.scan_files();
  // Keeps the compiler from dropping a read whose result is otherwise unused.
  for (const auto& path : scanned->paths) benchmark::DoNotOptimize(store.read_file(path));
  return seconds_since(start);
}

double time_change_scan(const fs::path& root) {
  auto start = Clock::now();
  ChangeScanJob job;
  job.root = root;
  job.group = "pc";
  auto changed = find_local_changes(job);
  benchmark::DoNotOptimize(changed);
  return seconds_since(start);
}

// The baseline includes starting the shell, find and xargs. Names are separated by NUL so that odd
// characters can't split them, and xargs may start sha256sum more than once for a long list.
double time_sha256sum(const fs::path& root) {
  auto start = Clock::now();
  std::string command = "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  return seconds_since(start);
}

// The pages are evicted before each cold run, and that run then fills the cache for the warm one
// after it. The pairs must stay in this order.
void bench_listing(const Options& options) {
  fs::path root = options.dir / "listing";
  std::printf("generating %zu files, about %zu MB ...\n", options.files, options.megabytes);
  auto paths = generate(root, options.files, options.megabytes);
  double megabytes = static_cast<double>(total_bytes(root, paths)) / (1024.0 * 1024.0);
  std::printf("\n== listing and hashing %zu files, %.1f MB ==\n", paths.size(), megabytes);
  std::printf("%-44s %10s %10s\n", "", "seconds", "MB/s");
  auto row = [&](const char* name, double seconds) {
    std::printf("%-44s %10.3f %10.1f\n", name, seconds, megabytes / seconds);
  };
  evict(root, paths);
  row("store scan + read_file + SHA-256 (cold)", time_store_read(root));
  row("store scan + read_file + SHA-256 (warm)", time_store_read(root));
  evict(root, paths);
  row("change scan, streaming SHA-256 (cold)", time_change_scan(root));
  row("change scan, streaming SHA-256 (warm)", time_change_scan(root));
  evict(root, paths);
  row("sha256sum over the same files (cold)", time_sha256sum(root));
  row("sha256sum over the same files (warm)", time_sha256sum(root));
  fs::remove_all(root);
}

// Runs what the runner does for each reported path (hash the file) and stamps when done.
void bench_watcher(const Options& options) {
  fs::path root = options.dir / "watched";
  fs::create_directories(root / "data");
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool rescan = false;
  // The queue and the rescan flag are shared with the consumer and guarded by the mutex. The path
  // callback releases it before notifying, so the woken consumer doesn't have to wait for it.
  UserDirSink sink{[&](std::string path) {
                     {
                       std::lock_guard lock(mutex);
                       queue.push_back(std::move(path));
                     }
                     ready.notify_one();
                     return true;
                   },
                   [&] {
                     std::lock_guard lock(mutex);
                     rescan = true;
                     ready.notify_one();
                     return true;
                   }};
  auto watcher = start_user_dir_watcher(watch_root_of(root), {}, sink);
  if (!watcher) {
    std::printf("watcher: %s\n", watcher.error().c_str());
    return;
  }
  // Sized in advance so the threads never move the elements. This thread fills the write times and
  // the consumer fills the other two; they are brought together only after the join.
  std::vector<Clock::time_point> written(options.burst);
  std::vector<Clock::time_point> processed(options.burst);
  std::vector<bool> seen(options.burst, false);
  std::size_t distinct = 0;
  std::thread consumer([&] {
    while (distinct < options.burst) {
      std::unique_lock lock(mutex);
      // The 10 seconds start again with every wait, so they limit the silence between events and
      // not the whole run. Without this limit a lost event would block the join forever.
      if (!ready.wait_for(lock, std::chrono::seconds(10), [&] { return !queue.empty() || rescan; })) break;
      if (queue.empty()) break;  // a rescan: the rest would come from a change scan
      std::string path = std::move(queue.front());
      queue.pop_front();
      // Hashing happens without the lock, so the callbacks can go on queueing paths meanwhile.
      lock.unlock();
      auto hash = current_file_hash(platform::system_file_system(), root, path);
      benchmark::DoNotOptimize(hash);
      // Takes the file number from the name: in data/w42.yaml the digits start two characters
      // after the position of "/w", and parsing stops at the dot.
      std::size_t index = std::stoul(path.substr(path.find("/w") + 2));
      // One file can be reported more than once, for example when created and when written. Only
      // its first processing is stamped and counted, so distinct reaches the burst size only when
      // all files were seen.
      if (index < options.burst && !seen[index]) {
        seen[index] = true;
        processed[index] = Clock::now();
        ++distinct;
      }
    }
  });
  auto start = Clock::now();
  for (std::size_t i = 0; i < options.burst; ++i) {
    std::ofstream(root / ("data/w" + std::to_string(i) + ".yaml")) << "change " << i << '\n';
    // The temporary stream above is already closed here, so the latency runs from the finished
    // write.
    written[i] = Clock::now();
  }
  double writing = seconds_since(start);
  consumer.join();
  double total = seconds_since(start);
  std::vector<double> latencies;
  for (std::size_t i = 0; i < options.burst; ++i) {
    if (seen[i]) latencies.push_back(std::chrono::duration<double, std::milli>(processed[i] - written[i]).count());
  }
  std::sort(latencies.begin(), latencies.end());
  // Takes the element at the rounded-down position in the sorted list: with 5,000 samples p50
  // reads index 2499 and the maximum index 4999. Changes that were never seen are not in the list.
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
  };
  std::printf("\n== watcher: burst of %zu file changes ==\n", options.burst);
  std::printf("changes written in %.3f s; all processed after %.3f s; %zu of %zu seen%s\n", writing, total, distinct,
              options.burst, rescan ? " (queue overflowed: rescan posted)" : "");
  std::printf("event-to-processed latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(0.5),
              percentile(0.9), percentile(0.99), percentile(1.0));
  // The watcher goes before the folder, so the deletions aren't reported to it. Its callbacks also
  // refer to locals of this function.
  watcher->reset();
  fs::remove_all(root);
}

void bench_batch(const Options& options) {
  fs::path root = options.dir / "batch";
  fs::create_directories(root);
  std::vector<sync::FileWrite> writes;
  for (std::size_t i = 0; i < options.batch; ++i) {
    // The text varies from 200 to 499 filler characters, so the files are small but not all the
    // same length.
    std::string content = "word\t" + std::to_string(i) + "\tweight " + std::string(200 + i % 300, 'x') + "\n";
    writes.push_back(
        {"data/batch/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".yaml", utils::to_bytes(content)});
  }
  UserFolderStore store({root,
                         {},
                         std::make_shared<QuietCore>(),
                         std::make_shared<WrittenHashes>(),
                         std::make_shared<std::atomic<bool>>(false)});
  auto start = Clock::now();
  auto created = store.apply_writes(writes);
  double create_seconds = seconds_since(start);
  // Changes every file's content, so the second apply replaces files instead of writing the same
  // bytes again. The clock is restarted afterwards.
  for (auto& write : writes) write.bytes.push_back('\n');
  start = Clock::now();
  auto replaced = store.apply_writes(writes);
  double replace_seconds = seconds_since(start);
  std::printf("\n== batch apply of %zu small files (each flushed, renamed, folder flushed) ==\n", options.batch);
  std::printf("new files:      %.3f s (%.0f files/s)%s\n", create_seconds, options.batch / create_seconds,
              created ? "" : " FAILED");
  std::printf("replaced files: %.3f s (%.0f files/s)%s\n", replace_seconds, options.batch / replace_seconds,
              replaced ? "" : " FAILED");
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string base = (fs::temp_directory_path() / "bench-userfolder-XXXXXX").string();
  // Options apply from left to right, so --small followed by --files 5000 keeps the 5,000, while
  // the reverse order sets 2,000.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--files")
      options.files = std::stoul(next());
    else if (arg == "--megabytes")
      options.megabytes = std::stoul(next());
    else if (arg == "--burst")
      options.burst = std::stoul(next());
    else if (arg == "--batch")
      options.batch = std::stoul(next());
    else if (arg == "--dir")
      base = next() + "/bench-userfolder-XXXXXX";
    else if (arg == "--small")
      options.files = 2'000, options.megabytes = 100, options.burst = 1'000, options.batch = 500;
  }
  // mkdtemp replaces the six X characters in place, which is why it needs the writable buffer of
  // base.
  options.dir = ::mkdtemp(base.data());
  bench_listing(options);
  bench_watcher(options);
  bench_batch(options);
  fs::remove_all(options.dir);
  return 0;
}
