// The first sync of 2,000 small files to the loopback Apache WebDAV server, side by side with
// `rclone copy` of the same folder through an `rclone crypt` remote to the same server, once
// with `--transfers 1` (one upload at a time, as the round does) and once with `--transfers 4`
// (rclone's default), each into a fresh folder: time, requests and their ratios. Requests are
// counted at the storage interface for the round, and for rclone from its header dump in a
// third, untimed copy, so no dump or log slows the timed ones. Judged by the ratios of time
// and of requests, engine / rclone. DREL_BENCH_FILES changes the count.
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
    std::printf("header: %s\n", drel::sync::format_sync_error(init.error()).c_str());
    return 1;
  }
  CountingBackend counted(webdav);
  drel::sync_service::UserFolderStore local({folder,
                                             {},
                                             nullptr,
                                             std::make_shared<drel::sync_service::WrittenHashes>(),
                                             std::make_shared<std::atomic<bool>>(false)});
  drel::sync::RoundState state;
  state.device = "bench";
  drel::sync::RoundOptions round_options;
  round_options.group = "bench";
  round_options.now = static_cast<std::uint64_t>(std::time(nullptr));
  auto start = Clock::now();
  auto outcome =
      drel::sync::sync_round(counted, {"bench", drel::sync::DeviceKind::Desktop}, local, state, key, round_options);
  double ours = seconds_since(start);
  if (!outcome) {
    std::printf("round failed: %s\n", drel::sync::format_sync_error(outcome.error()).c_str());
    return 1;
  }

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
  auto timed_copy = [&](const std::string& remote, int transfers) {
    auto begin = Clock::now();
    int rc = std::system((copy_to(remote, "--transfers " + std::to_string(transfers)) + " >/dev/null 2>&1").c_str());
    double seconds = seconds_since(begin);
    if (rc != 0) std::printf("rclone copy --transfers %d failed (%d)\n", transfers, rc);
    return seconds;
  };
  double one_at_a_time = timed_copy("sec1", 1);
  double four_at_a_time = timed_copy("sec4", 4);
  std::string dump = run(copy_to("secdump", "--dump headers --log-file " + (root / "rclone.log").string()) +
                         " >/dev/null 2>&1; cat " + (root / "rclone.log").string());
  int rclone_requests = 0;
  for (std::size_t at = dump.find("HTTP REQUEST"); at != std::string::npos; at = dump.find("HTTP REQUEST", at + 1)) {
    ++rclone_requests;
  }

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  int requests = counted.count.load();
  std::printf("first sync of %d files (%zu uploaded), load average %s\n", files, outcome->uploaded.size(),
              drel::bench::load_average().c_str());
  std::printf("  engine round              : %8.2f s  %6d requests\n", ours, requests);
  std::printf("  rclone crypt --transfers 1: %8.2f s\n", one_at_a_time);
  std::printf("  rclone crypt --transfers 4: %8.2f s  %6d requests (counted in an untimed copy)\n", four_at_a_time,
              rclone_requests);
  std::printf("judged, engine / rclone: time %.2f (--transfers 1), %.2f (--transfers 4); requests %.2f\n",
              ratio(ours, one_at_a_time), ratio(ours, four_at_a_time),
              ratio(static_cast<double>(requests), static_cast<double>(rclone_requests)));
  fs::remove_all(root);
  return 0;
}
