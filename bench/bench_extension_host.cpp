// Relay of core frames to extensions: drel_input_ext beside a bare pipe relay of the same
// frames (the floor), with 1 and 8 extensions.
//   latency:    key events due every 150 us (below; $DREL_BENCH_INTERVAL_US), in rounds
//               alternating between the two relays;
//               each extension takes the time of arrival minus the time the event was due
//               (CLOCK_MONOTONIC is one clock for all processes); p50 and p99 of each round
//               and over all arrivals, with the events delivered and dropped.
//   throughput: key events sent back to back, then an end marker; events delivered per
//               second per extension until the last extension has the marker. The bare relay
//               never drops (its writes hold the sender back); the host never holds the core
//               back, so when events come faster than the extensions read it evicts, as its
//               queues are meant to; the drops are printed beside the rate. So throughput is
//               compared at equal delivery too: both relays are sent the same events paced at
//               fractions and multiples of the rate the bare relay delivered back to back. At
//               each pace the bare relay's backlog is printed (the most events due that it had
//               not yet written to every extension's pipe, whether its sender was held back or
//               they waited in its input pipe: what the host would have had to queue) beside
//               the host's drops; the highest pace at which the host drops nothing is compared
//               with the highest at which the bare relay's backlog stays within one queue (256).
//               (Counting only the sender's wait would give the bare relay its input pipe,
//               some 450 frames, on top of the queue the host is held to.)
// The floor: the bench's own thread reads frames from one pipe (what the pipe holds at each
// read, as the host does) and writes each to every extension's pipe (the same two pipe hops as
// core -> host -> extension), with no decoding, queueing or filtering. The extensions are this
// program in "--as-extension" mode, doing the same work in both runs; they read what their
// pipe holds too, so frames a relay delivers together cost them one read either way.
// The host program is found beside the build ("apps/extension_host/drel_input_ext"), or
// in $DREL_HOST_PROGRAM.
// Placement ($DREL_BENCH_PIN), the same for both relays:
//   split (default): the sending core on one CPU, the relay (the host process with all its
//                    threads, or the bare relay's thread) on a second, every extension on a
//                    third; $DREL_BENCH_CPUS="a,b,c" chooses them (default "1,2,3");
//   one:             the sending core on CPU a, the relay and every extension together on CPU b,
//                    so a hop between threads is a switch on that CPU and the latency is the CPU
//                    time spent along the way (the sender stays apart: its timer wake-ups cost
//                    tens of us on a virtual machine, enough to saturate a shared CPU);
//   none:            wherever the scheduler puts them.
// $DREL_BENCH_RT=1 runs everything under SCHED_FIFO, so the figures do not depend on what else
// the machine runs (nothing in either relay spins, so a CPU is never held). $DREL_BENCH_ROUNDS
// sets the number of latency rounds (default 10), $DREL_BENCH_ROUND_EVENTS the events of each
// (10,000) and $DREL_BENCH_BURST_EVENTS those sent back to back (50,000).
// Each latency round also prints the CPU time spent per event sent, and the number of times a
// task was put on a CPU (a wake-up or a preemption), from the scheduler's account: of the relay
// (the host process with all its threads, or the bare relay's thread) and of all extensions.
// $DREL_BENCH_THROUGHPUT=0 skips the throughput runs.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "drel-platform/file_system.h"
#include "drel-platform/process.h"
#include "extension_host/protocol/msg_codec.h"
#include "extension_host/protocol/msg_frames.h"

namespace {

namespace fs = std::filesystem;
using namespace drel;
using namespace std::chrono_literals;

std::uint64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(t.tv_nsec);
}

// ---- placement ------------------------------------------------------------------------

struct Placement {
  int sender = -1;  // -1: not pinned
  int relay = -1;
  int extensions = -1;
};

Placement placement_from_env() {
  const std::string mode = std::getenv("DREL_BENCH_PIN") != nullptr ? std::getenv("DREL_BENCH_PIN") : "split";
  if (mode == "none") return {};
  Placement p{1, 2, 3};
  if (const char* cpus = std::getenv("DREL_BENCH_CPUS"))
    std::sscanf(cpus, "%d,%d,%d", &p.sender, &p.relay, &p.extensions);
  if (mode == "one") p.extensions = p.relay;
  return p;
}

// Pins the calling thread (and what it starts later) to `cpu`; -1 leaves it where it is.
void pin_this_thread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0)
    std::fprintf(stderr, "cannot pin to CPU %d\n", cpu);
}

// "--run-pinned CPU PROGRAM ARGS...": the host started on its CPU from its first instruction,
// so every thread it makes is there too.
int run_pinned(int cpu, char** argv) {
  pin_this_thread(cpu);
  ::execv(argv[0], argv);
  std::perror("execv");
  return 127;
}

// ---- CPU use, from the scheduler's own account ---------------------------------------------

// Time on a CPU and the number of times a task was put on one (each run after a sleep or a
// preemption), summed over tasks.
struct CpuUse {
  std::uint64_t ns = 0;
  std::uint64_t runs = 0;
  CpuUse& operator+=(const CpuUse& o) {
    ns += o.ns;
    runs += o.runs;
    return *this;
  }
  CpuUse operator-(const CpuUse& o) const { return {ns - o.ns, runs - o.runs}; }
};

CpuUse task_cpu(const fs::path& task) {
  std::ifstream in(task / "schedstat");
  CpuUse use;
  std::uint64_t waited = 0;
  in >> use.ns >> waited >> use.runs;
  return use;
}

// Every thread of a process (gone ones included: a process's own line holds only live ones).
CpuUse process_cpu(pid_t pid) {
  CpuUse use;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
    use += task_cpu(task.path());
  return use;
}

// The children any thread of `pid` started.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// ---- the extension side ---------------------------------------------------------------

// A frame reader as an extension would have one: each read takes what the pipe holds (up to
// 64 KiB), so frames that arrived together cost one system call, whichever relay wrote them.
class FrameReader {
 public:
  // The body of the next frame, valid until the next call; none at the end of the input.
  std::optional<std::string_view> next(int fd) {
    for (;;) {
      if (end_ - begin_ >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
        const std::size_t length =
            (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | std::size_t{h[3]};
        if (end_ - begin_ >= 4 + length) {
          std::string_view body(buffer_.data() + begin_ + 4, length);
          begin_ += 4 + length;
          return body;
        }
        if (4 + length > buffer_.size()) buffer_.resize(4 + length);
      }
      // Keeps the part of a frame read so far at the front.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      ssize_t got = ::read(fd, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      end_ += static_cast<std::size_t>(got);
      arrived_ = now_ns();
    }
  }
  // When the read that brought the last frame returned.
  std::uint64_t arrived() const { return arrived_; }

 private:
  std::string buffer_ = std::string(65536, '\0');
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t arrived_ = 0;
};

std::uint64_t field_u64(std::string_view body, std::string_view key) {
  auto at = body.find(key);
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  std::from_chars(body.data() + at + key.size(), body.data() + body.size(), value);
  return value;
}

// Records arrival latencies of key events; on the end marker (a commit) writes
// "count dropped lat1 lat2 ..." to its result file.
int run_extension(const std::string& result, bool handshake, int cpu) {
  pin_this_thread(cpu);
  std::string ready = result + ".ready";
  if (handshake) {
    auto hello = ext_host::encode_msg_frame({ext_host::Hello{{1}, {"key.detail", "commit"}}});
    if (!platform::write_all(1, utils::as_bytes(hello))) return 1;
  } else {
    std::ofstream(ready).put('\n');
  }
  std::vector<std::uint64_t> latencies;
  latencies.reserve(1 << 20);
  std::uint64_t count = 0, dropped = 0;
  FrameReader reader;
  while (auto body = reader.next(0)) {
    dropped += field_u64(*body, "\"dropped\":");
    if (body->find("\"t\":\"key\"") != std::string_view::npos) {
      ++count;
      latencies.push_back(reader.arrived() - field_u64(*body, "\"ts\":"));
    } else if (body->find("\"t\":\"commit\"") != std::string_view::npos) {
      std::string tmp = result + ".tmp";
      {
        std::ofstream out(tmp);
        out << count << ' ' << dropped;
        for (auto l : latencies) out << ' ' << l;
      }
      fs::rename(tmp, result);
      count = dropped = 0;
      latencies.clear();
    } else if (body->find("\"started\"") != std::string_view::npos) {
      std::ofstream(ready).put('\n');
    }
  }
  return 0;
}

// ---- the core side --------------------------------------------------------------------

struct Results {
  std::vector<std::uint64_t> latencies;
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  double seconds = 0;
  std::uint64_t backlog = 0;  // paced runs: the most events due but not yet relayed
  std::uint64_t sent = 0;     // latency runs: events sent, their interval, and the CPU spent on them
  std::uint64_t interval_ns = 0;
  CpuUse relay_cpu, extensions_cpu;
};

class Setup {
 public:
  virtual ~Setup() = default;
  virtual int input_fd() = 0;  // where the core writes frames
  virtual CpuUse relay_cpu() = 0;
  // Events written on to every extension since the start, where the bench itself relays them.
  virtual std::optional<std::uint64_t> relayed() { return std::nullopt; }
  CpuUse extensions_cpu() {
    CpuUse use;
    for (pid_t pid : extension_pids) use += process_cpu(pid);
    return use;
  }
  std::vector<pid_t> extension_pids;
  std::vector<fs::path> results;
};

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// Absolute: the host starts in a folder of its own.
fs::path host_program() {
  if (const char* env = std::getenv("DREL_HOST_PROGRAM")) return fs::absolute(env);
  return self_path().parent_path().parent_path() / "apps" / "extension_host" / "drel_input_ext";
}

void wait_for(const std::vector<fs::path>& files) {
  for (const auto& f : files)
    while (!fs::exists(f)) std::this_thread::sleep_for(1ms);
}

class HostSetup final : public Setup {
 public:
  HostSetup(const fs::path& dir, int extensions, const Placement& place) {
    fs::create_directories(dir / "ext");
    ext_host::Config config;
    for (int i = 0; i < extensions; ++i) {
      std::string id = "e" + std::to_string(i);
      fs::path folder = dir / "ext" / id;
      fs::create_directories(folder);
      std::error_code ec;
      fs::create_hard_link(self_path(), folder / "bench", ec);
      if (ec) fs::copy_file(self_path(), folder / "bench");
      results.push_back(dir / (id + ".result"));
      std::ofstream(folder / "extension.toml")
          << "exe = \"bench\"\nargs = [\"--as-extension\", \"" << results.back().string() << "\", \"host\", \""
          << place.extensions << "\"]\n";
      config.extensions.push_back(ext_host::ExtensionGrant{id, {"key.detail", "commit"}, {}});
    }
    auto host = platform::launch_child(
        platform::LaunchSpec{self_path().string(),
                             {"--run-pinned", std::to_string(place.relay), host_program().string(), "--extensions-dir",
                              (dir / "ext").string()},
                             dir.string(),
                             {},
                             -1});
    if (!host) {
      std::fprintf(stderr, "cannot start %s: %s\n", host_program().c_str(), host.error().c_str());
      std::exit(1);
    }
    host_.emplace(std::move(*host));
    // Status frames are read and thrown away so the host never blocks on them.
    drain_ = std::thread([fd = host_->stdout_read.get()] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    (void)platform::write_all(input_fd(), utils::as_bytes(ext_host::encode_msg_frame({config})));
    std::vector<fs::path> ready;
    for (const auto& r : results) ready.push_back(r.string() + ".ready");
    wait_for(ready);
    extension_pids = children_of(host_->process.pid());
  }
  ~HostSetup() override {
    (void)platform::write_all(input_fd(), utils::as_bytes(ext_host::encode_msg_frame({ext_host::Shutdown{}})));
    host_->stdin_write.reset();
    host_->process.wait();
    drain_.join();
  }
  int input_fd() override { return host_->stdin_write.get(); }
  CpuUse relay_cpu() override { return process_cpu(host_->process.pid()); }

 private:
  std::optional<platform::LaunchedChild> host_;
  std::thread drain_;
};

class BareSetup final : public Setup {
 public:
  BareSetup(const fs::path& dir, int extensions, const Placement& place) {
    fs::create_directories(dir);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::exit(1);
    in_read_.reset(p[0]);
    in_write_.reset(p[1]);
    for (int i = 0; i < extensions; ++i) {
      results.push_back(dir / ("b" + std::to_string(i) + ".result"));
      auto child = platform::launch_child(
          platform::LaunchSpec{self_path().string(),
                               {"--as-extension", results.back().string(), "bare", std::to_string(place.extensions)},
                               dir.string(),
                               {},
                               -1});
      if (!child) std::exit(1);
      extension_pids.push_back(child->process.pid());
      children_.push_back(std::move(*child));
    }
    std::vector<fs::path> ready;
    for (const auto& r : results) ready.push_back(r.string() + ".ready");
    wait_for(ready);
    relay_ = std::thread([this, cpu = place.relay] {
      relay_tid_.store(::gettid());
      pin_this_thread(cpu);
      relay();
    });
  }
  ~BareSetup() override {
    in_write_.reset();
    relay_.join();
    for (auto& c : children_) {
      c.stdin_write.reset();
      c.process.wait();
    }
  }
  int input_fd() override { return in_write_.get(); }
  CpuUse relay_cpu() override {
    while (relay_tid_.load() == 0) std::this_thread::sleep_for(1ms);
    return task_cpu(fs::path("/proc/self/task") / std::to_string(relay_tid_.load()));
  }
  std::optional<std::uint64_t> relayed() override { return relayed_.load(std::memory_order_relaxed); }

 private:
  // Reads as the host's core loop does (what the pipe holds, many frames per read), and
  // writes each frame to every extension as it is.
  void relay() {
    FrameReader reader;
    while (auto body = reader.next(in_read_.get())) {
      std::string_view frame(body->data() - 4, body->size() + 4);  // with its length
      for (auto& c : children_) (void)platform::write_all(c.stdin_write.get(), utils::as_bytes(frame));
      relayed_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  platform::UniqueFd in_read_, in_write_;
  std::vector<platform::LaunchedChild> children_;
  std::atomic<pid_t> relay_tid_{0};
  std::atomic<std::uint64_t> relayed_{0};
  std::thread relay_;
};

std::string key_frame(std::uint64_t ts) {
  return ext_host::encode_msg_frame({ext_host::KeyEvent{ts, 7, "notepad.exe", "a", {"shift"}, "letter", false, false}});
}

Results collect(Setup& setup, std::uint64_t started_ns) {
  wait_for(setup.results);
  Results out;
  out.seconds = static_cast<double>(now_ns() - started_ns) / 1e9;
  for (const auto& r : setup.results) {
    std::ifstream in(r);
    std::uint64_t count = 0, dropped = 0, l = 0;
    in >> count >> dropped;
    out.delivered += count;
    out.dropped += dropped;
    while (in >> l) out.latencies.push_back(l);
    fs::remove(r);
  }
  return out;
}

void send_end(Setup& setup) {
  (void)platform::write_all(
      setup.input_fd(),
      utils::as_bytes(ext_host::encode_msg_frame({ext_host::CommitEvent{now_ns(), 0, "", "end", "", std::nullopt}})));
}

// Between two events of a latency run. The floor's eight extensions take about 100 us of CPU
// per event between them on a slow virtual machine: with them on one CPU (split or one), events
// every 100 us would keep that CPU busy all the time, and both relays' latency would then be the
// scheduler's (under SCHED_FIFO its real-time throttle), not theirs. At 150 us the floor keeps
// no CPU busy more than about three quarters of the time; each round prints how busy the
// relay's and the extensions' CPUs were, for both relays.
std::uint64_t interval_ns() {
  return 1000ULL * static_cast<std::uint64_t>(drel::bench::env_int("DREL_BENCH_INTERVAL_US", 150));
}

Results latency_run(Setup& setup, int events, std::uint64_t interval) {
  const CpuUse relay_before = setup.relay_cpu();
  const CpuUse extensions_before = setup.extensions_cpu();
  std::uint64_t started = now_ns();
  std::uint64_t next = started;
  for (int i = 0; i < events; ++i) {
    // A sleep, not a spin: with everything on one CPU a spinning sender would hold it.
    timespec until{static_cast<time_t>(next / 1'000'000'000ULL), static_cast<long>(next % 1'000'000'000ULL)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    // Each event carries the time it was due, and the schedule never slides: a relay that holds
    // its sender back in a write (the bare one) is charged for the wait as the host is for its
    // queue, instead of the wait falling outside every event's latency.
    (void)platform::write_all(setup.input_fd(), utils::as_bytes(key_frame(next)));
    next += interval;
  }
  send_end(setup);
  Results out = collect(setup, started);
  out.sent = static_cast<std::uint64_t>(events);
  out.interval_ns = interval;
  out.relay_cpu = setup.relay_cpu() - relay_before;
  out.extensions_cpu = setup.extensions_cpu() - extensions_before;
  return out;
}

// Events at `rate` per second, sent in small bursts every 200 us (a sleep per event would
// cost the sender more than the event).
Results paced_run(Setup& setup, int events, double rate) {
  std::uint64_t started = now_ns();
  std::uint64_t tick = started;
  auto due_now = [&] {
    return static_cast<int>(std::min<double>(events, static_cast<double>(now_ns() - started) * rate / 1e9));
  };
  int sent = 0;
  const std::optional<std::uint64_t> relayed_before = setup.relayed();
  // The events due that the relay has yet to write on, right after a write: held back in the
  // sender's write, or waiting in the relay's input where the bench relays them itself.
  auto behind = [&] {
    const auto relayed = setup.relayed();
    const int passed = relayed ? static_cast<int>(*relayed - *relayed_before) : sent;
    return static_cast<std::uint64_t>(std::max(0, due_now() - passed));
  };
  std::uint64_t backlog = 0;
  while (sent < events) {
    tick += 200'000;
    timespec until{static_cast<time_t>(tick / 1'000'000'000ULL), static_cast<long>(tick % 1'000'000'000ULL)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    for (int due = due_now(); sent < due;) {
      (void)platform::write_all(setup.input_fd(), utils::as_bytes(key_frame(now_ns())));
      ++sent;
      backlog = std::max(backlog, behind());
    }
  }
  send_end(setup);
  Results out = collect(setup, started);
  out.backlog = backlog;
  return out;
}

Results throughput_run(Setup& setup, int events) {
  std::uint64_t started = now_ns();
  for (int i = 0; i < events; ++i) (void)platform::write_all(setup.input_fd(), utils::as_bytes(key_frame(now_ns())));
  send_end(setup);
  return collect(setup, started);
}

// Latency is measured in rounds that alternate between the bare relay and the host, so a
// change in the machine's load falls on both alike: 10 rounds of 10,000 events, 100,000 events
// per side and 1,000 arrivals per extension above each p99. The p50 and p99 of every round and
// their ratios are printed, so their spread shows how stable the figures are.
const int kRounds = drel::bench::env_int("DREL_BENCH_ROUNDS", 10);
const int kEventsPerRound = drel::bench::env_int("DREL_BENCH_ROUND_EVENTS", 10000);
// $DREL_BENCH_THROUGHPUT=0 measures latency alone (e.g. under a system-call counter).
const bool kThroughput = drel::bench::env_int("DREL_BENCH_THROUGHPUT", 1) != 0;
// Events of each paced throughput run.
const int kPacedEvents = drel::bench::env_int("DREL_BENCH_PACED_EVENTS", 20000);

double percentile_us(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

void add(Results& total, Results&& round) {
  total.latencies.insert(total.latencies.end(), round.latencies.begin(), round.latencies.end());
  total.delivered += round.delivered;
  total.dropped += round.dropped;
  total.seconds += round.seconds;
  total.sent += round.sent;
  total.interval_ns = round.interval_ns;
  total.relay_cpu += round.relay_cpu;
  total.extensions_cpu += round.extensions_cpu;
}

// "relay 12.3 us 4.5 runs 12%, extensions ..." per event sent, with the share of a CPU's time
// each took (with the relay and its extensions on one CPU, the sum is how busy that CPU was).
std::string cpu_per_event(const Results& r) {
  const double n = r.sent > 0 ? static_cast<double>(r.sent) : 1.0;
  const double window_ns = n * static_cast<double>(r.interval_ns > 0 ? r.interval_ns : 1);
  auto share = [&](const CpuUse& use) { return 100.0 * static_cast<double>(use.ns) / window_ns; };
  char text[200];
  std::snprintf(text, sizeof text, "relay %5.1f us %4.1f runs %3.0f%%, extensions %5.1f us %4.1f runs %3.0f%%",
                static_cast<double>(r.relay_cpu.ns) / 1000.0 / n, static_cast<double>(r.relay_cpu.runs) / n,
                share(r.relay_cpu), static_cast<double>(r.extensions_cpu.ns) / 1000.0 / n,
                static_cast<double>(r.extensions_cpu.runs) / n, share(r.extensions_cpu));
  return text;
}

void print_totals(const char* name, int extensions, const Results& lat, const Results& thr) {
  std::printf(
      "%-5s ext=%d  latency p50 %8.1f us  p99 %8.1f us  (delivered %llu dropped %llu)   "
      "throughput %10.0f events/s per extension  (delivered %llu dropped %llu)\n",
      name, extensions, percentile_us(lat.latencies, 0.50), percentile_us(lat.latencies, 0.99),
      static_cast<unsigned long long>(lat.delivered), static_cast<unsigned long long>(lat.dropped),
      static_cast<double>(thr.delivered) / extensions / thr.seconds, static_cast<unsigned long long>(thr.delivered),
      static_cast<unsigned long long>(thr.dropped));
}

void compare(const fs::path& dir, int extensions, const Placement& place) {
  BareSetup bare(dir / ("bare" + std::to_string(extensions)), extensions, place);
  HostSetup host(dir / ("host" + std::to_string(extensions)), extensions, place);
  const std::uint64_t interval = interval_ns();
  latency_run(bare, 500, interval);  // warm-up
  latency_run(host, 500, interval);
  Results bare_lat, host_lat;
  for (int round = 0; round < kRounds; ++round) {
    Results b = latency_run(bare, kEventsPerRound, interval);
    Results h = latency_run(host, kEventsPerRound, interval);
    std::printf(
        "  round %2d ext=%d: bare p50 %7.1f us p99 %8.1f us (dropped %llu) | host p50 %7.1f us p99 %8.1f us "
        "(dropped %llu) | x%.2f x%.2f\n",
        round + 1, extensions, percentile_us(b.latencies, 0.5), percentile_us(b.latencies, 0.99),
        static_cast<unsigned long long>(b.dropped), percentile_us(h.latencies, 0.5), percentile_us(h.latencies, 0.99),
        static_cast<unsigned long long>(h.dropped), percentile_us(h.latencies, 0.5) / percentile_us(b.latencies, 0.5),
        percentile_us(h.latencies, 0.99) / percentile_us(b.latencies, 0.99));
    std::printf("           per event: bare %s | host %s\n", cpu_per_event(b).c_str(), cpu_per_event(h).c_str());
    add(bare_lat, std::move(b));
    add(host_lat, std::move(h));
  }
  std::printf("CPU per event ext=%d (latency rounds): bare %s | host %s\n", extensions, cpu_per_event(bare_lat).c_str(),
              cpu_per_event(host_lat).c_str());
  if (!kThroughput) {
    std::printf("ratio host/bare ext=%d: latency p50 x%.2f  p99 x%.2f\n\n", extensions,
                percentile_us(host_lat.latencies, 0.5) / percentile_us(bare_lat.latencies, 0.5),
                percentile_us(host_lat.latencies, 0.99) / percentile_us(bare_lat.latencies, 0.99));
    return;
  }
  const int burst = drel::bench::env_int("DREL_BENCH_BURST_EVENTS", 50000);
  Results bare_thr = throughput_run(bare, burst);
  Results host_thr = throughput_run(host, burst);
  print_totals("bare", extensions, bare_lat, bare_thr);
  print_totals("host", extensions, host_lat, host_thr);
  // At equal delivery: both relays paced alike, from half the bare relay's rate up.
  const double bare_rate = static_cast<double>(bare_thr.delivered) / extensions / bare_thr.seconds;
  // The highest pace carried at it and at every slower one.
  double host_kept_up = 0, bare_kept_up = 0;
  bool host_failed = false, bare_failed = false;
  std::uint64_t dropped_at_bare_rate = 0;
  for (double times : {0.5, 0.75, 0.9, 1.0, 1.25, 1.5, 2.0}) {
    Results b = paced_run(bare, kPacedEvents, bare_rate * times);
    Results h = paced_run(host, kPacedEvents, bare_rate * times);
    std::printf(
        "  paced at x%.2f the bare rate (%.0f events/s): bare backlog %llu events, delivered %llu | host delivered "
        "%llu, dropped %llu (of %llu)\n",
        times, bare_rate * times, static_cast<unsigned long long>(b.backlog),
        static_cast<unsigned long long>(b.delivered), static_cast<unsigned long long>(h.delivered),
        static_cast<unsigned long long>(h.dropped), static_cast<unsigned long long>(kPacedEvents) * extensions);
    if (times == 1.0) dropped_at_bare_rate = h.dropped;
    host_failed = host_failed || h.dropped != 0;
    bare_failed = bare_failed || b.backlog > 256;
    if (!host_failed) host_kept_up = times;
    if (!bare_failed) bare_kept_up = times;
  }
  std::printf(
      "ratio host/bare ext=%d: latency p50 x%.2f  p99 x%.2f  back-to-back throughput x%.2f (host dropped %llu)\n"
      "  at equal delivery (bare back to back %.0f events/s per extension): host dropped %llu at that rate; carried "
      "up to x%.2f without a drop, the bare relay up to x%.2f within one queue's backlog\n"
      "  (goal: p50 and p99 at most x2, no drop where the bare relay keeps up)\n\n",
      extensions, percentile_us(host_lat.latencies, 0.5) / percentile_us(bare_lat.latencies, 0.5),
      percentile_us(host_lat.latencies, 0.99) / percentile_us(bare_lat.latencies, 0.99),
      (static_cast<double>(host_thr.delivered) / host_thr.seconds) /
          (static_cast<double>(bare_thr.delivered) / bare_thr.seconds),
      static_cast<unsigned long long>(host_thr.dropped), bare_rate,
      static_cast<unsigned long long>(dropped_at_bare_rate), host_kept_up, bare_kept_up);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--as-extension")
    return run_extension(argv[2], std::string(argv[3]) == "host", std::atoi(argv[4]));
  if (argc >= 4 && std::string(argv[1]) == "--run-pinned") return run_pinned(std::atoi(argv[2]), argv + 3);
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round shows as it ends
  // "DREL_BENCH_RT=0" reads as off, as the other switches do.
  const bool real_time = drel::bench::env_int("DREL_BENCH_RT", 0) != 0;
  if (real_time) {
    sched_param param{};
    param.sched_priority = 10;
    if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0) std::perror("SCHED_FIFO");
  }
  if (::access(host_program().c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no host program at %s\n", host_program().c_str());
    return 1;
  }
  const Placement place = placement_from_env();
  pin_this_thread(place.sender);
  fs::path dir = fs::temp_directory_path() / ("drel-bench-ext-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::printf("relay of key events (%zu-byte frames), core -> extension\n", key_frame(now_ns()).size());
  std::printf("placement: sender CPU %d, relay CPU %d, extensions CPU %d (-1: not pinned)%s\n", place.sender,
              place.relay, place.extensions, real_time ? ", SCHED_FIFO" : "");
  std::printf("load average %s; latency events every %llu us\n", drel::bench::load_average().c_str(),
              static_cast<unsigned long long>(interval_ns() / 1000));
  // $DREL_BENCH_EXTENSIONS=N measures with N extensions alone.
  const int only = drel::bench::env_int("DREL_BENCH_EXTENSIONS", 0);
  for (int n : {1, 8})
    if (only == 0 || only == n) compare(dir, n, place);
  std::printf("load average after %s\n", drel::bench::load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
