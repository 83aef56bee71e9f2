// Three-way merge of two 200,000-row user dictionaries that each changed a few thousand
// rows since their common base, beside a baseline that only splits the three texts.
#include <string>

#include <benchmark/benchmark.h>

#include "drel-sync/merge/dict_merge.h"
#include "drel-sync/merge/three_way.h"

namespace {

constexpr int kRows = 200000;

std::string row(int n, int weight) {
  return "词" + std::to_string(n) + "\tci" + std::to_string(n) + "\t" + std::to_string(weight) + "\n";
}

struct Texts {
  std::string base, ours, theirs;
};

const Texts& texts() {
  static const Texts built = [] {
    Texts t;
    std::string head = "---\nname: user\nversion: \"1\"\ncolumns: [text, code, weight]\n...\n";
    t.base = t.ours = t.theirs = head;
    for (int n = 0; n < kRows; ++n) {
      t.base += row(n, 1);
      t.ours += row(n, n % 97 == 0 ? 5 : 1);                      // ours reweighted ~2,000 rows
      if (n % 101 != 0) t.theirs += row(n, n % 89 == 0 ? 7 : 1);  // theirs deleted ~2,000, reweighted ~2,200
    }
    for (int n = 0; n < 1000; ++n) {
      t.ours += row(kRows + n, 3);
      t.theirs += row(kRows + 1000 + n, 3);
    }
    return t;
  }();
  return built;
}

void BM_DictMerge200kRows(benchmark::State& state) {
  const Texts& t = texts();
  std::size_t size = 0;
  for (auto _ : state) {
    auto result = drel::sync::merge_three_way("user.dict.yaml", drel::utils::as_bytes(t.base),
                                              drel::utils::as_bytes(t.ours), drel::utils::as_bytes(t.theirs));
    size = result ? result->text.size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["merged_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(t.base.size() + t.ours.size() + t.theirs.size()));
}

void BM_BaselineSplitThreeTexts(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) {
    auto a = drel::sync::split_dict_document(t.base);
    auto b = drel::sync::split_dict_document(t.ours);
    auto c = drel::sync::split_dict_document(t.theirs);
    benchmark::DoNotOptimize(a.body.size() + b.body.size() + c.body.size());
  }
}

}  // namespace

BENCHMARK(BM_DictMerge200kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSplitThreeTexts)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
