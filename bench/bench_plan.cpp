// Planning a round with 20 devices that each publish 20,000 paths, beside a baseline that
// only walks the same manifests once.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "drel-sync/engine/plan.h"

namespace {

using drel::sync::Entry;
using drel::sync::FileMap;
using drel::sync::Manifest;

constexpr int kDevices = 20;
constexpr int kPaths = 20000;

std::string hash_of(int n) {
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%064x", n);
  return buffer;
}

struct Library {
  drel::sync::LocalHashes local;
  FileMap saved;
  std::vector<Manifest> manifests;
};

// Every device holds every path at the same version; every 50th path was edited by one
// device since, and every 500th path was edited by two devices at once.
const Library& library() {
  static const Library built = [] {
    Library lib;
    for (int p = 0; p < kPaths; ++p) {
      std::string key = "data/dict" + std::to_string(p % 97) + "/file" + std::to_string(p) + ".dict.yaml";
      Entry base{hash_of(p), std::nullopt, false, 10, "dev00", {}, false};
      lib.saved[key] = base;
      lib.local[key] = base.hash;
    }
    for (int d = 1; d <= kDevices; ++d) {
      char id[8];
      std::snprintf(id, sizeof id, "dev%02d", d);
      Manifest m{id, 5, 100, {}, "", ""};
      int p = 0;
      for (const auto& [key, base] : lib.saved) {
        Entry entry = base;
        if (p % 50 == 0 && d == 1 + p % kDevices) entry = Entry{hash_of(p + 1000000), base.hash, false, 20, id, {}, false};
        if (p % 500 == 0 && d == 2 + p % (kDevices - 1)) entry = Entry{hash_of(p + 2000000), base.hash, false, 21, id, {}, false};
        m.files.emplace_hint(m.files.end(), key, std::move(entry));
        ++p;
      }
      lib.manifests.push_back(std::move(m));
    }
    return lib;
  }();
  return built;
}

void BM_PlanTwentyDevices(benchmark::State& state) {
  const Library& lib = library();
  drel::sync::KeyFilter all = [](const std::string&) { return true; };
  std::size_t plans = 0;
  for (auto _ : state) {
    auto result = drel::sync::plan_path_actions(lib.local, lib.saved, lib.manifests, all, "dev00");
    plans = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["plans"] = static_cast<double>(plans);
  state.counters["entries"] = static_cast<double>(kDevices) * kPaths;
}

// Baseline: one lookup of every path in every manifest, nothing decided.
void BM_BaselineLookupEveryEntry(benchmark::State& state) {
  const Library& lib = library();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& [key, entry] : lib.saved) {
      for (const Manifest& m : lib.manifests) found += m.files.count(key);
    }
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(BM_PlanTwentyDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineLookupEveryEntry)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
