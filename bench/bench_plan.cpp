// Planning a round where every device publishes every path, beside two baselines:
//   floor:   the same work minus the decision: one lockstep walk over the local hashes, the
//            saved map and every manifest in key order, gathering each key's entries as the
//            plan does, and deciding nothing;
//   lookups: every path looked up once in every manifest (the former baseline).
// Plan and baseline runs alternate, so the machine's load weighs on all alike; each figure is
// the median of the runs. Judged by 20 devices x 20,000 paths: the plan within 100 ms, and
// its ratio to the floor (what the decisions cost). The growth table shows the cost per
// entry as devices and paths grow.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "drel-sync/engine/plan.h"

namespace {

using drel::sync::Entry;
using drel::sync::FileMap;
using drel::sync::Manifest;
using Clock = std::chrono::steady_clock;

drel::sync::ContentHash hash_of(int n) {
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%064x", n);
  return drel::sync::ContentHash::from_text(buffer);
}

struct Library {
  drel::sync::LocalHashes local;
  FileMap saved;
  std::vector<Manifest> manifests;
};

// Every device holds every path at the same version; every 50th path was edited by one
// device since, and every 500th path was edited by two devices at once.
Library build_library(int devices, int paths) {
  Library lib;
  for (int p = 0; p < paths; ++p) {
    std::string key = "data/dict" + std::to_string(p % 97) + "/file" + std::to_string(p) + ".dict.yaml";
    Entry base{hash_of(p), std::nullopt, false, false, 10, "dev00", {}};
    lib.saved[key] = base;
    lib.local[key] = base.hash;
  }
  for (int d = 1; d <= devices; ++d) {
    char id[16];
    std::snprintf(id, sizeof id, "dev%02d", d);
    Manifest m{id, 5, 100, {}, "", ""};
    int p = 0;
    for (const auto& [key, base] : lib.saved) {
      Entry entry = base;
      if (p % 50 == 0 && d == 1 + p % devices) entry = Entry{hash_of(p + 1000000), base.hash, false, false, 20, id, {}};
      if (p % 500 == 0 && d == 2 + p % (devices - 1))
        entry = Entry{hash_of(p + 2000000), base.hash, false, false, 21, id, {}};
      m.files.emplace_hint(m.files.end(), key, std::move(entry));
      ++p;
    }
    lib.manifests.push_back(std::move(m));
  }
  return lib;
}

struct Cursor {
  FileMap::const_iterator at, end;
};

// The plan's walk without its decisions: each step takes the smallest key at any cursor and
// the entries of every cursor on it, and moves those cursors on. Gives the entries gathered.
std::size_t lockstep_walk(const Library& lib) {
  std::vector<Cursor> cursors;
  for (const Manifest& m : lib.manifests) cursors.push_back({m.files.begin(), m.files.end()});
  std::vector<Cursor*> on_key;
  std::vector<const Entry*> remote;
  auto local_it = lib.local.begin();
  auto saved_it = lib.saved.begin();
  std::size_t gathered = 0;
  for (;;) {
    std::optional<std::string_view> key;
    bool local_on = false, saved_on = false;
    if (local_it != lib.local.end()) {
      key = local_it->first;
      local_on = true;
    }
    if (saved_it != lib.saved.end()) {
      int order = key ? saved_it->first.compare(*key) : -1;
      if (order < 0) {
        key = saved_it->first;
        local_on = false;
      }
      saved_on = order <= 0;
    }
    on_key.clear();
    for (Cursor& c : cursors) {
      if (c.at == c.end) continue;
      int order = key ? c.at->first.compare(*key) : -1;
      if (order < 0) {
        key = c.at->first;
        local_on = saved_on = false;
        on_key.clear();
      }
      if (order <= 0) on_key.push_back(&c);
    }
    if (!key) break;
    remote.clear();
    for (const Cursor* c : on_key) remote.push_back(&c->at->second);
    gathered += remote.size();
    if (local_on) ++local_it;
    if (saved_on) ++saved_it;
    for (Cursor* c : on_key) ++c->at;
  }
  return gathered;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct Figures {
  double plan_ms = 0;
  double floor_ms = 0;
  double baseline_ms = 0;
  std::size_t plans = 0;
};

Figures measure(const Library& lib, int runs) {
  const drel::sync::KeyFilter all = [](const std::string&) { return true; };
  std::vector<double> plan_ms, floor_ms, baseline_ms;
  Figures figures;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto plans = drel::sync::plan_path_actions(lib.local, lib.saved, lib.manifests, all, "dev00");
    plan_ms.push_back(drel::bench::seconds_since(start) * 1000);
    figures.plans = plans.size();

    start = Clock::now();
    std::size_t gathered = lockstep_walk(lib);
    floor_ms.push_back(drel::bench::seconds_since(start) * 1000);
    if (gathered != lib.saved.size() * lib.manifests.size()) std::fprintf(stderr, "floor gathered %zu\n", gathered);

    start = Clock::now();
    std::size_t found = 0;
    for (const auto& [key, entry] : lib.saved) {
      for (const Manifest& m : lib.manifests) found += m.files.count(key);
    }
    baseline_ms.push_back(drel::bench::seconds_since(start) * 1000);
    if (found != lib.saved.size() * lib.manifests.size()) std::fprintf(stderr, "baseline found %zu\n", found);
  }
  figures.plan_ms = median(plan_ms);
  figures.floor_ms = median(floor_ms);
  figures.baseline_ms = median(baseline_ms);
  return figures;
}

}  // namespace

int main() {
  const int runs = drel::bench::env_int("DREL_BENCH_RUNS", 11);
  std::printf("planning: median of %d runs, load average %s\n", runs, drel::bench::load_average().c_str());
  std::printf("%8s %8s %10s %10s %10s %8s %11s %12s %8s\n", "devices", "paths", "entries", "plan ms", "floor ms",
              "ratio", "lookups ms", "plan ns/ent", "plans");
  Figures judged;
  for (int devices : {5, 20}) {
    for (int paths : {2000, 10000, 20000, 40000}) {
      Library lib = build_library(devices, paths);
      measure(lib, 1);  // warms the caches and the allocator
      Figures f = measure(lib, runs);
      double entries = static_cast<double>(devices) * paths;
      std::printf("%8d %8d %10.0f %10.2f %10.2f %8.2f %11.2f %12.1f %8zu\n", devices, paths, entries, f.plan_ms,
                  f.floor_ms, f.plan_ms / f.floor_ms, f.baseline_ms, f.plan_ms * 1e6 / entries, f.plans);
      std::fflush(stdout);
      if (devices == 20 && paths == 20000) judged = f;
    }
  }
  std::printf(
      "judged, 20 devices x 20,000 paths: plan %.2f ms (goal <= 100), plan / lockstep floor %.2f, plan / lookups "
      "%.2f\n",
      judged.plan_ms, judged.plan_ms / judged.floor_ms, judged.plan_ms / judged.baseline_ms);
  std::printf("load average after %s\n", drel::bench::load_average().c_str());
  return 0;
}
