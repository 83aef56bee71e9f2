// The first sync of 2,000 small files to the loopback Apache WebDAV server, side by side with
// `rclone copy` of the same folder through an `rclone crypt` remote to the same server, once
// with `--transfers 1` (one upload at a time, as the round does) and once with `--transfers 4`
// (rclone's default), each into a fresh folder: time, requests and their ratios. Requests are
// counted at the storage interface for the round, and for rclone from its header dump in a
// third, untimed copy, so no dump or log slows the timed ones. Judged by the ratios of time
// and of requests, engine / rclone; rclone's wall time is paced by its requests, so CPU
// seconds are printed beside each wall time. Then a second device's first round downloads
// the same files into an empty folder (every file made durable one by one in the batch's
// order), beside the upload and beside a plain write+flush+rename+folder-flush loop of the
// same files on one thread. DREL_BENCH_FILES changes the count.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "drel-sync/engine/round.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/webdav_backend.h"
#include "drel-sync/net/webdav_url.h"
#include "drel-sync/remote/header.h"
#include "servers/servers.h"
#include "sync/local/testing/fake_core_link.h"
#include "sync/local/user_folder_store.h"

namespace {

using drel::bench::seconds_since;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts every operation that reaches the store.
class CountingBackend : public drel::sync::StorageBackend {
 public:
  explicit CountingBackend(drel::sync::StorageBackend& inner) : inner_(inner) {}
  drel::sync::StorageResult<std::vector<drel::sync::ObjectEntry>> list(std::string_view p) override {
    ++count;
    return inner_.list(p);
  }
  drel::sync::StorageResult<std::optional<drel::utils::Bytes>> get(std::string_view k) override {
    ++count;
    return inner_.get(k);
  }
  drel::sync::StorageResult<void> put(std::string_view k, drel::utils::ByteView b) override {
    ++count;
    return inner_.put(k, b);
  }
  drel::sync::StorageResult<void> remove(std::string_view k) override {
    ++count;
    return inner_.remove(k);
  }
  drel::sync::StorageResult<std::optional<drel::sync::ObjectEntry>> stat(std::string_view k) override {
    ++count;
    return inner_.stat(k);
  }
  drel::sync::StorageResult<void> probe() override { return inner_.probe(); }
  std::atomic<int> count{0};

 private:
  drel::sync::StorageBackend& inner_;
};

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the download must do at least, on one thread: each file written to a temporary,
// flushed, renamed over its name and its folder flushed.
double plain_durable_writes(const fs::path& from, const fs::path& to) {
  auto start = Clock::now();
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = to / fs::relative(entry.path(), from);
    fs::create_directories(target.parent_path());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      std::printf("baseline write failed\n");
    }
    ::close(fd);
    fs::rename(temp, target);
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    (void)::fsync(dir);
    ::close(dir);
  }
  return seconds_since(start);
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace

int main() {
  int files = std::getenv("DREL_BENCH_FILES") ? std::atoi(std::getenv("DREL_BENCH_FILES")) : 2000;
  drel::test_servers::Credentials creds;
  auto server = drel::test_servers::start_apache_webdav(creds);
  if (!server) {
    std::printf("WebDAV server did not start: %s\n", server.error().c_str());
    return 1;
  }
  std::string origin = "http://127.0.0.1:" + std::to_string((*server)->port());
  fs::path root = fs::temp_directory_path() / ("drel-bench-first-sync-" + std::to_string(::getpid()));
  fs::path folder = root / "user";
  for (int i = 0; i < files; ++i) {
    fs::path path = folder / ("data/d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "small file " << i << std::string(static_cast<std::size_t>(200 + i % 1800), 'x') << "\n";
  }

  // This engine: header first (not timed), then the first round.
  std::string url = origin + "/dav/engine";
  drel::sync::AgentOptions options{false, false, drel::sync::url_host(url), nullptr, {}};
  drel::sync::WebdavBackend webdav({url, creds.user, creds.password, drel::sync::build_http_agent(options)});
  (void)webdav.create_storage_dir();
  std::array<std::uint8_t, 32> raw{};
  raw.fill(3);
  drel::sync::SecretKey key(raw);
  if (auto init = drel::sync::init_remote_store(webdav, key); !init) {
    std::printf("header: %s\n", drel::sync::log_text(init.error()).c_str());
    return 1;
  }
  CountingBackend counted(webdav);
  // Each device's store tells its core what a round changed (the download asks it to reload
  // the dictionaries under data/): a core that answers every request stands in for it.
  drel::sync_service::UserFolderStore local({folder,
                                             {},
                                             std::make_shared<drel::sync_service::testing::FakeCoreLink>(),
                                             std::make_shared<drel::sync_service::WrittenHashes>(),
                                             std::make_shared<std::atomic<bool>>(false)});
  drel::sync::RoundState state;
  state.device = "bench";
  drel::sync::RoundOptions round_options;
  round_options.group = "bench";
  round_options.now = static_cast<std::uint64_t>(std::time(nullptr));
  double cpu_before = cpu_seconds(RUSAGE_SELF);
  auto start = Clock::now();
  auto outcome =
      drel::sync::sync_round(counted, {"bench", drel::sync::DeviceKind::Desktop}, local, state, key, round_options);
  double ours = seconds_since(start);
  double ours_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  if (!outcome) {
    std::printf("round failed: %s\n", drel::sync::log_text(outcome.error()).c_str());
    return 1;
  }
  int requests = counted.count.load();

  // A second device's first round: everything comes down into an empty folder.
  fs::path second = root / "second";
  fs::create_directories(second);
  counted.count = 0;
  drel::sync_service::UserFolderStore second_local({second,
                                                    {},
                                                    std::make_shared<drel::sync_service::testing::FakeCoreLink>(),
                                                    std::make_shared<drel::sync_service::WrittenHashes>(),
                                                    std::make_shared<std::atomic<bool>>(false)});
  drel::sync::RoundState second_state;
  second_state.device = "bench-2";
  cpu_before = cpu_seconds(RUSAGE_SELF);
  start = Clock::now();
  auto down = drel::sync::sync_round(counted, {"bench-2", drel::sync::DeviceKind::Desktop}, second_local, second_state,
                                     key, round_options);
  double down_time = seconds_since(start);
  double down_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  if (!down) {
    std::printf("download round failed: %s\n", drel::sync::log_text(down.error()).c_str());
    return 1;
  }
  int down_requests = counted.count.load();
  double plain = plain_durable_writes(folder, root / "plain");

  // rclone copy through a crypt remote to the same server.
  fs::path conf = root / "rclone.conf";
  std::string pass = run("rclone obscure '" + creds.password + "'");
  std::string crypt_pass = run("rclone obscure 'bench crypt password'");
  while (!pass.empty() && (pass.back() == '\n')) pass.pop_back();
  while (!crypt_pass.empty() && (crypt_pass.back() == '\n')) crypt_pass.pop_back();
  {
    std::ofstream out(conf);
    out << "[dav]\ntype = webdav\nurl = " << origin << "/dav/\nvendor = other\nuser = " << creds.user
        << "\npass = " << pass << "\n";
    // One crypt remote per copy, so every copy is a first one into an empty folder.
    for (const char* name : {"sec1", "sec4", "secdump"}) {
      out << "\n[" << name << "]\ntype = crypt\nremote = dav:" << name << "\npassword = " << crypt_pass << "\n";
    }
  }
  auto copy_to = [&](const std::string& remote, const std::string& options) {
    return "rclone --config " + conf.string() + " copy " + folder.string() + " " + remote + ": " + options;
  };
  double children_cpu = 0;
  auto timed_copy = [&](const std::string& remote, int transfers) {
    const double cpu_at = cpu_seconds(RUSAGE_CHILDREN);
    auto begin = Clock::now();
    int rc = std::system((copy_to(remote, "--transfers " + std::to_string(transfers)) + " >/dev/null 2>&1").c_str());
    double seconds = seconds_since(begin);
    children_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_at;
    if (rc != 0) std::printf("rclone copy --transfers %d failed (%d)\n", transfers, rc);
    return seconds;
  };
  double one_at_a_time = timed_copy("sec1", 1);
  double one_cpu = children_cpu;
  double four_at_a_time = timed_copy("sec4", 4);
  double four_cpu = children_cpu;
  std::string dump = run(copy_to("secdump", "--dump headers --log-file " + (root / "rclone.log").string()) +
                         " >/dev/null 2>&1; cat " + (root / "rclone.log").string());
  int rclone_requests = 0;
  for (std::size_t at = dump.find("HTTP REQUEST"); at != std::string::npos; at = dump.find("HTTP REQUEST", at + 1)) {
    ++rclone_requests;
  }

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("first sync of %d files (%zu uploaded), load average %s\n", files, outcome->uploaded.size(),
              drel::bench::load_average().c_str());
  std::printf("  engine round              : %8.2f s  %6.2f s CPU  %6d requests\n", ours, ours_cpu, requests);
  std::printf("  rclone crypt --transfers 1: %8.2f s  %6.2f s CPU\n", one_at_a_time, one_cpu);
  std::printf("  rclone crypt --transfers 4: %8.2f s  %6.2f s CPU  %6d requests (counted in an untimed copy)\n",
              four_at_a_time, four_cpu, rclone_requests);
  std::printf(
      "judged, engine / rclone: time %.2f (--transfers 1), %.2f (--transfers 4); CPU %.2f, %.2f; requests %.2f\n",
      ratio(ours, one_at_a_time), ratio(ours, four_at_a_time), ratio(ours_cpu, one_cpu), ratio(ours_cpu, four_cpu),
      ratio(static_cast<double>(requests), static_cast<double>(rclone_requests)));
  std::printf("second device's first round (%zu downloaded), load average %s\n", down->downloaded.size(),
              drel::bench::load_average().c_str());
  std::printf("  download round            : %8.2f s  %6.2f s CPU  %6d requests\n", down_time, down_cpu, down_requests);
  std::printf("  plain durable writes, 1 thread: %8.2f s\n", plain);
  std::printf("judged: download / upload time %.2f; download / plain durable writes %.2f\n", ratio(down_time, ours),
              ratio(down_time, plain));
  fs::remove_all(root);
  return 0;
}
