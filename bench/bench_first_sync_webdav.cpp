// The first sync of 2,000 small files to the loopback Apache WebDAV server, side by side with
// `rclone copy` of the same folder through an `rclone crypt` remote to the same server:
// time, requests and their ratio. Requests are counted at the storage interface for the
// round and from rclone's own header dump for rclone. DREL_BENCH_FILES changes the count.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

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
  drel::sync::StorageResult<std::vector<drel::sync::ObjectEntry>> list(std::string_view p) override { ++count; return inner_.list(p); }
  drel::sync::StorageResult<std::optional<drel::utils::Bytes>> get(std::string_view k) override { ++count; return inner_.get(k); }
  drel::sync::StorageResult<void> put(std::string_view k, drel::utils::ByteView b) override { ++count; return inner_.put(k, b); }
  drel::sync::StorageResult<void> remove(std::string_view k) override { ++count; return inner_.remove(k); }
  drel::sync::StorageResult<std::optional<drel::sync::ObjectEntry>> stat(std::string_view k) override { ++count; return inner_.stat(k); }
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
  drel::sync_service::UserFolderStore local({folder, {}, nullptr, std::make_shared<drel::sync_service::WrittenHashes>(),
                                            std::make_shared<std::atomic<bool>>(false)});
  drel::sync::RoundState state;
  state.device = "bench";
  drel::sync::RoundOptions round_options;
  round_options.group = "bench";
  round_options.now = static_cast<std::uint64_t>(std::time(nullptr));
  auto start = Clock::now();
  auto outcome = drel::sync::sync_round(counted, {"bench", drel::sync::DeviceKind::Desktop}, local, state, key, round_options);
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
  std::ofstream(conf) << "[dav]\ntype = webdav\nurl = " << origin << "/dav/\nvendor = other\nuser = " << creds.user
                      << "\npass = " << pass << "\n\n[sec]\ntype = crypt\nremote = dav:rclone\npassword = " << crypt_pass
                      << "\n";
  start = Clock::now();
  std::string dump = run("rclone --config " + conf.string() + " copy " + folder.string() +
                         " sec: --dump headers --log-file " + (root / "rclone.log").string() + " 2>&1; cat " +
                         (root / "rclone.log").string());
  double theirs = seconds_since(start);
  int rclone_requests = 0;
  for (std::size_t at = dump.find("HTTP REQUEST"); at != std::string::npos; at = dump.find("HTTP REQUEST", at + 1)) {
    ++rclone_requests;
  }

  std::printf("first sync of %d files (%zu uploaded)\n", files, outcome->uploaded.size());
  std::printf("  engine round : %8.2f s  %6d requests\n", ours, counted.count.load());
  std::printf("  rclone crypt : %8.2f s  %6d requests (with --dump headers)\n", theirs, rclone_requests);
  std::printf("  ratio engine/rclone: time %.2f, requests %.2f\n", theirs > 0 ? ours / theirs : 0,
              rclone_requests > 0 ? static_cast<double>(counted.count.load()) / rclone_requests : 0);
  fs::remove_all(root);
  return 0;
}
