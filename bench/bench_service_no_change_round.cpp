// A round that finds nothing to do, asked of the running sync service (sync_now over its
// frames) over a user folder of 10,000 files / 500 MB synced to the loopback Apache WebDAV
// server, beside `sha256sum` of the same files: wall time, CPU time and peak memory. The
// rounds run twice: in the process that uploaded the files, and in a fresh process over the
// same folders once its start-up scan is done (its memory not shaped by the upload). The
// service's CPU and peak come from /proc (its peak reset before each round), sha256sum's
// from the rusage of the child. DREL_BENCH_FILES, DREL_BENCH_FILE_KB and DREL_BENCH_RUNS
// change the size. With DREL_BENCH_FORGET_RECORD=1 the fresh process starts without the
// record of its last publication (as after that file is lost), so its first round confirms
// the publication from the store.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/service_device.h"
#include "drel-platform/file_stamp.h"
#include "servers/servers.h"

namespace {

using drel::bench::env_int;
using drel::bench::load_average;
using drel::bench::seconds_since;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using drel::test::Json;

// User + system CPU seconds of a running process, all its threads.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Vm...:" figure of /proc/PID/status in MiB.
double vm_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Makes the process's peak resident size start again from what it holds now.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Figures {
  double wall = 0, cpu = 0, peak_mib = 0;
};

Figures sha256sum_of(const fs::path& folder, const std::vector<std::string>& files) {
  const drel::bench::ChildFigures f = drel::bench::sha256sum_of(folder, files);
  return {f.wall, f.cpu, f.peak_mib};
}

Figures median(std::vector<Figures> runs) {
  auto mid = [&](auto member) {
    std::vector<double> values;
    for (const auto& r : runs) values.push_back(r.*member);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {mid(&Figures::wall), mid(&Figures::cpu), mid(&Figures::peak_mib)};
}

int fail(const std::string& what) {
  std::printf("bench failed: %s\n", what.c_str());
  return 1;
}

// Waits until the process has used no CPU for a second (its start-up change scan is done).
bool wait_idle(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  double before = cpu_seconds(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = cpu_seconds(pid);
    if (now - before < 0.02) return true;
    before = now;
  }
  return false;
}

// No-change rounds asked of a running service, with its CPU and its peak since a reset just
// before each round.
std::expected<std::vector<Figures>, std::string> measure(drel::test::ServiceDevice& device, int runs,
                                                         double& rss_before, bool& peak_reset) {
  std::vector<Figures> out;
  for (int run = 0; run < runs; ++run) {
    rss_before = vm_mib(device.pid(), "VmRSS");
    peak_reset = reset_peak(device.pid()) && peak_reset;
    const double cpu_before = cpu_seconds(device.pid());
    const auto start = Clock::now();
    auto done = device.sync();
    Figures f;
    f.wall = seconds_since(start);
    if (!done) return std::unexpected("no-change round: " + done.error());
    const Json& last = (*done)["last_round"];
    if (!last.value("ok", false) || last.value("uploaded", 0) != 0 || last.value("downloaded", 0) != 0) {
      return std::unexpected("the no-change round changed something: " + done->dump());
    }
    f.cpu = cpu_seconds(device.pid()) - cpu_before;
    f.peak_mib = vm_mib(device.pid(), "VmHWM");
    out.push_back(f);
  }
  return out;
}

void print_row(const char* what, const Figures& f) {
  std::printf("  %-36s %8.2f  %8.2f  %9.1f\n", what, f.wall, f.cpu, f.peak_mib);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while a large folder uploads
  const int files = env_int("DREL_BENCH_FILES", 10000);
  const int kb = env_int("DREL_BENCH_FILE_KB", 50);
  const int runs = std::max(1, env_int("DREL_BENCH_RUNS", 3));
  std::printf("load average at start: %s\n", load_average().c_str());

  const drel::test_servers::Credentials login;
  auto server = drel::test_servers::start_apache_webdav(login);
  if (!server) return fail("WebDAV server did not start: " + server.error());
  const Json settings{{"enabled", true},
                      {"mode", "manual"},
                      {"device_name", "bench"},
                      {"backend",
                       {{"type", "webdav"},
                        {"url", "http://127.0.0.1:" + std::to_string((*server)->port()) + "/dav/bench"},
                        {"user", login.user}}}};

  // The folders and the secret key outlive the first process, so a second starts over them.
  drel::test::TempDir root("drel-bench-service-round");
  const drel::test::DeviceFolders folders{root.path() / "user", root.path() / "state"};
  drel::test::FakeCoreOptions options;
  options.isolate_secret_key = false;
  options.env["DREL_SECRET_KEY_FILE"] = (root.path() / "secret-store.key").string();

  std::vector<std::string> names;
  std::uint64_t bytes = 0;
  std::string content(static_cast<std::size_t>(kb) * 1024, 'x');
  for (int i = 0; i < files; ++i) {
    std::string name = "data/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
    std::snprintf(content.data(), content.size(), "file %d ", i);  // distinct contents
    fs::create_directories((folders.user / name).parent_path());
    std::ofstream(folders.user / name, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    names.push_back(std::move(name));
    bytes += content.size();
  }
  // A file hashed within a tick of the file system's clock of its last write may still change
  // unseen, so its hash is not trusted and the next round reads it again; waiting a tick makes
  // the rounds after the upload true no-change rounds, as they are once a user's folder settles.
  std::this_thread::sleep_for(std::chrono::nanoseconds(drel::platform::kFileTimeTickNs) +
                              std::chrono::milliseconds(100));

  double rss_uploader = 0, rss_fresh = 0;
  bool peak_reset = true;
  std::vector<Figures> uploader_runs;
  {
    drel::test::ServiceDevice device("uploader", options, folders);
    device.round_timeout = std::chrono::minutes(30);
    if (auto hello = device.hello(settings); !hello) return fail(hello.error());
    for (auto [op, args] : {std::pair<const char*, Json>{"set_secret", {{"password", login.password}}},
                            {"test_connection", {{"create_base", true}}},
                            {"create_key", nullptr}}) {
      if (auto done = device.command(op, args); !done) return fail(std::string(op) + ": " + done.error());
    }
    const auto start = Clock::now();
    auto first = device.sync();
    if (!first) return fail("first round: " + first.error());
    std::printf("first round: %.1f s, %d uploaded; service peak %.1f MiB, resident after it %.1f MiB\n",
                seconds_since(start), (*first)["last_round"].value("uploaded", 0), vm_mib(device.pid(), "VmHWM"),
                vm_mib(device.pid(), "VmRSS"));
    if (!wait_idle(device.pid(), std::chrono::minutes(5)))
      return fail("the service did not settle after its first round");
    auto measured = measure(device, runs, rss_uploader, peak_reset);
    if (!measured) return fail(measured.error());
    uploader_runs = std::move(*measured);
    if (device.stop() != 0) return fail("the first service did not stop cleanly");
  }

  const bool forget_record = env_int("DREL_BENCH_FORGET_RECORD", 0) != 0;
  if (forget_record) fs::remove(folders.state / "publication-record");
  // A fresh process over the same folders: its start-up change scan first, then the rounds.
  drel::test::ServiceDevice device("fresh", options, folders);
  device.round_timeout = std::chrono::minutes(30);
  if (auto hello = device.hello(settings); !hello) return fail(hello.error());
  if (!wait_idle(device.pid(), std::chrono::minutes(5))) return fail("the service did not settle after start-up");
  const double startup_peak = vm_mib(device.pid(), "VmHWM");  // loading the state and the start-up scan
  auto fresh_runs = measure(device, runs, rss_fresh, peak_reset);
  if (!fresh_runs) return fail(fresh_runs.error());
  std::vector<Figures> baseline_runs;
  for (int run = 0; run < runs; ++run) baseline_runs.push_back(sha256sum_of(folders.user, names));

  std::printf("no-change round through the service over %d files / %.1f MB, median of %d runs (warm page cache)\n",
              files, static_cast<double>(bytes) / 1e6, runs);
  std::printf("  %-36s %8s  %8s  %9s\n", "", "wall s", "CPU s", "peak MiB");
  const Figures fresh = median(*fresh_runs);
  const Figures uploader = median(uploader_runs);
  const Figures theirs = median(baseline_runs);
  print_row("service, fresh process (sync_now)", fresh);
  print_row("service, process that uploaded", uploader);
  print_row("sha256sum of the files", theirs);
  std::printf("  %-36s %8.2f  %8.2f\n", "ratio fresh service/sha256sum", theirs.wall > 0 ? fresh.wall / theirs.wall : 0,
              theirs.cpu > 0 ? fresh.cpu / theirs.cpu : 0);
  std::printf("  resident before the last round: fresh process %.1f MiB, the one that uploaded %.1f MiB%s\n", rss_fresh,
              rss_uploader, peak_reset ? "" : " (peaks are whole-life: clear_refs refused)");
  auto per_file = [files](double mib) { return mib * 1024.0 / files; };
  std::printf("  fresh process start-up peak %.1f MiB, %.2f KiB per file\n", startup_peak, per_file(startup_peak));
  std::printf("  fresh process, its first round%s: peak %.1f MiB, %.2f KiB per file\n",
              forget_record ? " (no record of its publication)" : "", fresh_runs->front().peak_mib,
              per_file(fresh_runs->front().peak_mib));
  std::printf("  per file (KiB): idle %.2f / %.2f, round peak %.2f / %.2f (fresh / uploaded)\n", per_file(rss_fresh),
              per_file(rss_uploader), per_file(fresh.peak_mib), per_file(uploader.peak_mib));
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
