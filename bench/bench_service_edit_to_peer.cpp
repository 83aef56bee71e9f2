// How long a saved edit on device A takes to reach device B when both sync services run in
// realtime mode: A rounds 10 s after a change, B picks the edit up at its next periodic
// round (interval_min, 1 minute here, the shortest the settings allow), so the figure is
// mostly the services' schedule. Beside it, measured in the same run: the same path driven
// by hand (sync_now on A, then on B), the floor without the schedule's waits.
// Each edit is a new file written on A, its arrival seen by polling B's user folder.
// DREL_BENCH_EDITS (50), DREL_BENCH_GAP_S (12: seconds between edits, plus 0-5 s of jitter;
// above the 10 s change delay so each edit gets its own round), DREL_BENCH_INTERVAL_MIN (1)
// and DREL_BENCH_MANUAL (10) change the size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/service_device.h"
#include "servers/servers.h"

namespace {

using drel::bench::env_int;
using drel::bench::load_average;
using drel::bench::seconds_since;
using Clock = std::chrono::steady_clock;
using drel::test::Json;
using drel::test::ServiceDevice;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

void print_row(const char* what, const std::vector<double>& seconds) {
  std::printf("  %-34s %4zu  %8.2f  %8.2f  %8.2f  %8.2f\n", what, seconds.size(), percentile(seconds, 0.5),
              percentile(seconds, 0.95), percentile(seconds, 0), percentile(seconds, 1));
}

int fail(const std::string& what) {
  std::printf("bench failed: %s\n", what.c_str());
  return 1;
}

Json settings(const std::string& name, const Json& backend, const std::string& mode, int interval) {
  return Json{
      {"enabled", true}, {"mode", mode}, {"interval_min", interval}, {"device_name", name}, {"backend", backend}};
}

}  // namespace

int main() {
  const int edits = env_int("DREL_BENCH_EDITS", 50);
  const int gap_s = std::max(11, env_int("DREL_BENCH_GAP_S", 12));
  const int interval = std::clamp(env_int("DREL_BENCH_INTERVAL_MIN", 1), 1, 1440);
  const int manual = env_int("DREL_BENCH_MANUAL", 10);
  std::printf("load average at start: %s\n", load_average().c_str());

  const drel::test_servers::Credentials login;
  auto server = drel::test_servers::start_apache_webdav(login);
  if (!server) return fail("WebDAV server did not start: " + server.error());
  const Json backend{{"type", "webdav"},
                     {"url", "http://127.0.0.1:" + std::to_string((*server)->port()) + "/dav/bench"},
                     {"user", login.user}};

  // Both devices join one library in manual mode.
  ServiceDevice a("A"), b("B");
  for (auto* d : {&a, &b}) {
    d->round_timeout = std::chrono::minutes(5);
    if (auto hello = d->hello(settings(d->label(), backend, "manual", interval)); !hello) return fail(hello.error());
    if (auto done = d->command("set_secret", {{"password", login.password}}); !done) return fail(done.error());
  }
  if (auto done = a.command("test_connection", {{"create_base", true}}); !done) return fail(done.error());
  auto key = a.command("create_key");
  if (!key) return fail("create_key: " + key.error());
  if (auto done = b.command("import_key", {{"key", (*key)["key"]}}); !done) return fail("import_key: " + done.error());
  if (auto done = b.command("confirm_identity"); !done) return fail("confirm_identity: " + done.error());
  for (auto* d : {&a, &b}) {
    if (auto done = d->sync(); !done) return fail(done.error());
  }

  // The baseline: the same path with the rounds asked for at once.
  std::vector<double> by_hand;
  for (int i = 0; i < manual; ++i) {
    const std::string path = "notes/manual-" + std::to_string(i) + ".txt";
    const std::string text = "manual edit " + std::to_string(i) + "\n";
    const auto saved = Clock::now();
    a.write(path, text);
    if (auto done = a.sync(); !done) return fail(done.error());
    if (auto done = b.sync(); !done) return fail(done.error());
    if (b.read(path) != text) return fail("B did not get " + path + " from a round asked for by hand");
    by_hand.push_back(seconds_since(saved));
  }

  // Realtime on both; each takes its first round after the change before edits start.
  for (auto* d : {&a, &b}) {
    const std::uint64_t before = d->status().value("round", std::uint64_t{0});
    d->send_settings(settings(d->label(), backend, "realtime", interval));
    if (auto done = d->wait_round(before + 1); !done) return fail(done.error());
  }

  std::mt19937 jitter(12345);
  std::uniform_int_distribution<int> extra_ms(0, 5000);
  std::map<int, Clock::time_point> waiting;  // edit number -> when it was saved
  std::vector<double> realtime;
  auto next_edit = Clock::now();
  int written = 0;
  const auto give_up_after = std::chrono::seconds(interval * 60 * 3 + 120);
  auto last_progress = Clock::now();
  while (written < edits || !waiting.empty()) {
    const auto now = Clock::now();
    if (written < edits && now >= next_edit) {
      a.write("notes/live-" + std::to_string(written) + ".txt", "live edit " + std::to_string(written) + "\n");
      waiting[written] = now;
      ++written;
      next_edit = now + std::chrono::seconds(gap_s) + std::chrono::milliseconds(extra_ms(jitter));
    }
    for (auto it = waiting.begin(); it != waiting.end();) {
      const std::string path = "notes/live-" + std::to_string(it->first) + ".txt";
      if (b.read(path) == "live edit " + std::to_string(it->first) + "\n") {
        realtime.push_back(seconds_since(it->second));
        it = waiting.erase(it);
        last_progress = Clock::now();
      } else {
        ++it;
      }
    }
    if (Clock::now() - last_progress > give_up_after) {
      std::printf("%zu edits never reached B\n", waiting.size());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::printf("saved edit on A -> file on B, seconds (realtime mode: change delay 10 s, B's interval %d min)\n",
              interval);
  std::printf("  %-34s %4s  %8s  %8s  %8s  %8s\n", "", "n", "median", "p95", "min", "max");
  print_row("realtime, both services on their own", realtime);
  print_row("baseline: sync_now on A, then on B", by_hand);
  std::printf("load average at end: %s\n", load_average().c_str());
  return realtime.size() == static_cast<std::size_t>(edits) ? 0 : 1;
}
