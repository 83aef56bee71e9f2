// Three-way merge of two 200,000-row user dictionaries that each changed a few thousand rows
// since their common base, beside baselines in the same run:
//   floor:       the least work any keyed merge of these texts must do, whatever its tables and
//                rules: the three texts checked to be UTF-8 (the merge refuses any other) and
//                split into lines, each body row's key found and hashed once (a row cannot be
//                found on the other sides without its key) and the merged text's size written
//                line by line (our lines stand in for the chosen ones). Nothing is stored or
//                looked up, so what the merge takes above it is its tables, lookups and
//                decisions: merge / floor is the room left.
//   keyed merge: a simpler merge to compare with, the same work minus the merge's general
//                rules: it checks the three texts are UTF-8 and splits them into lines, as the
//                merge does, then keys each row by its bytes up to the second TAB (these rows
//                hold no white space to remove and no key twice), looks each key up on the
//                other sides and writes the chosen lines, deciding a row changed on both sides
//                by its weight. It gives the merge's output here; the run says whether it did.
//                Three times: with an open-addressed table, with that table asked for the
//                slots of the next keys ahead of the walk as the merge asks its own, and with
//                std::unordered_map. No floor: it hashes a key again at every lookup and finds
//                a stored key's end again in its line at every comparison, where the merge's
//                index hashes each key once and keeps it beside its group.
//   split:       the three texts split into head and body lines, nothing more.
#include <bit>
#include <charconv>
#include <cstdio>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "drel-sync/merge/dict_merge.h"
#include "drel-sync/merge/three_way.h"
#include "drel-utils/text.h"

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

std::string merge(const Texts& t) {
  auto result = drel::sync::merge_three_way("user.dict.yaml", drel::utils::as_bytes(t.base),
                                            drel::utils::as_bytes(t.ours), drel::utils::as_bytes(t.theirs));
  return result ? std::move(result->text) : std::string();
}

std::string_view key_of(std::string_view line) {
  std::size_t tab = line.find('\t');
  return line.substr(0, line.find('\t', tab + 1));
}

// ---- the floor ------------------------------------------------------------------------

// The texts checked and split, every body row's key hashed once, and our lines written as the
// output; the hashes are folded into one word so that none is left out.
std::string floor_pass(const Texts& t, std::size_t& hashes) {
  for (const std::string* text : {&t.base, &t.ours, &t.theirs})
    if (!drel::utils::is_valid_utf8(*text)) return {};
  const auto b = drel::sync::split_dict_document(t.base);
  const auto o = drel::sync::split_dict_document(t.ours);
  const auto th = drel::sync::split_dict_document(t.theirs);
  for (const auto* doc : {&b, &o, &th}) {
    for (std::string_view line : doc->body) hashes ^= std::hash<std::string_view>{}(key_of(line));
  }
  std::string out;
  out.reserve(t.ours.size());
  for (std::string_view line : o.header) out.append(line).push_back('\n');
  for (std::string_view line : o.body) out.append(line).push_back('\n');
  return out;
}

// ---- a simpler keyed merge --------------------------------------------------------------

// Row key -> line, in std::unordered_map.
class MapRows {
 public:
  explicit MapRows(const std::vector<std::string_view>& lines) {
    rows_.reserve(lines.size());
    for (std::string_view line : lines) rows_.emplace(key_of(line), line);
  }
  std::string_view find(std::string_view key) const {
    auto it = rows_.find(key);
    return it == rows_.end() ? std::string_view() : it->second;
  }

 private:
  std::unordered_map<std::string_view, std::string_view> rows_;
};

// Row key -> line, in one open-addressed table at most half full whose slots hold a line
// number and 32 bits of the key's hash, so that most other keys are passed over unread.
class FlatRows {
 public:
  explicit FlatRows(const std::vector<std::string_view>& lines)
      : lines_(lines),
        slots_(std::bit_ceil(2 * lines.size() + 2), kEmpty),
        shift_(64 - std::countr_zero(slots_.size())) {
    for (std::uint32_t n = 0; n < lines.size(); ++n) {
      const std::string_view key = key_of(lines[n]);
      const std::uint64_t hash = spread(key);
      std::uint64_t& slot = slots_[slot_of(key, hash)];
      if (slot == kEmpty) slot = (hash << 32) | n;
    }
  }
  std::string_view find(std::string_view key) const {
    const std::uint64_t slot = slots_[slot_of(key, spread(key))];
    return slot == kEmpty ? std::string_view() : lines_[static_cast<std::uint32_t>(slot)];
  }
  void prefetch(std::string_view key) const { __builtin_prefetch(&slots_[spread(key) >> shift_]); }

 private:
  static constexpr std::uint64_t kEmpty = UINT64_MAX;
  static std::uint64_t spread(std::string_view key) { return std::hash<std::string_view>{}(key)*0x9E3779B97F4A7C15ULL; }
  std::size_t slot_of(std::string_view key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash >> shift_;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      if (slot == kEmpty) return at;
      if ((slot >> 32) == (hash & UINT32_MAX) && key_of(lines_[static_cast<std::uint32_t>(slot)]) == key) return at;
    }
  }
  const std::vector<std::string_view>& lines_;
  std::vector<std::uint64_t> slots_;
  int shift_;
};

std::int64_t weight_of(std::string_view line) {
  std::int64_t weight = 0;
  std::string_view field = line.substr(line.rfind('\t') + 1);
  std::from_chars(field.data(), field.data() + field.size(), weight);
  return weight;
}

// Rows whose table is asked for the slots of the next keys while the walk works on one, as
// the merge does.
struct FlatRowsAhead : FlatRows {
  using FlatRows::FlatRows;
};

template <class Rows>
std::string keyed_merge(const Texts& t) {
  for (const std::string* text : {&t.base, &t.ours, &t.theirs})
    if (!drel::utils::is_valid_utf8(*text)) return {};
  auto o = drel::sync::split_dict_document(t.ours);
  auto th = drel::sync::split_dict_document(t.theirs);
  auto b = drel::sync::split_dict_document(t.base);
  const Rows ours(o.body), theirs(th.body), base(b.body);
  std::string out;
  out.reserve(t.ours.size());
  for (std::string_view line : o.header) out.append(line).push_back('\n');
  auto find = [](const Rows& rows, std::string_view key) { return rows.find(key); };
  auto put = [&out](std::string_view line) {
    if (!line.empty()) out.append(line).push_back('\n');
  };
  constexpr std::size_t kAhead = 8;
  for (std::size_t n = 0; n < o.body.size(); ++n) {
    if constexpr (std::is_same_v<Rows, FlatRowsAhead>) {
      if (n + kAhead < o.body.size()) {
        theirs.prefetch(key_of(o.body[n + kAhead]));
        base.prefetch(key_of(o.body[n + kAhead]));
      }
    }
    std::string_view mine = o.body[n];
    if (mine.empty()) continue;
    std::string_view key = key_of(mine);
    std::string_view other = find(theirs, key), was = find(base, key);
    if (other.empty()) {
      if (mine != was) put(mine);
    } else {
      put(mine == was || (other != was && weight_of(other) > weight_of(mine)) ? other : mine);
    }
  }
  for (std::size_t n = 0; n < th.body.size(); ++n) {
    if constexpr (std::is_same_v<Rows, FlatRowsAhead>) {
      if (n + kAhead < th.body.size()) ours.prefetch(key_of(th.body[n + kAhead]));
    }
    std::string_view other = th.body[n];
    if (other.empty() || !ours.find(key_of(other)).empty()) continue;
    if (other != find(base, key_of(other))) put(other);
  }
  return out;
}

// ---- the runs -------------------------------------------------------------------------

void BM_DictMerge200kRows(benchmark::State& state) {
  const Texts& t = texts();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = merge(t);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["merged_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(t.base.size() + t.ours.size() + t.theirs.size()));
}

void BM_FloorCheckSplitHashKeysWrite(benchmark::State& state) {
  const Texts& t = texts();
  std::size_t hashes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(floor_pass(t, hashes));
  benchmark::DoNotOptimize(hashes);
}

void BM_BaselineKeyedMergeFlatTable(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) benchmark::DoNotOptimize(keyed_merge<FlatRows>(t));
}

void BM_BaselineKeyedMergeFlatTableAhead(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) benchmark::DoNotOptimize(keyed_merge<FlatRowsAhead>(t));
}

void BM_BaselineKeyedMergeUnorderedMap(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) benchmark::DoNotOptimize(keyed_merge<MapRows>(t));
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
BENCHMARK(BM_FloorCheckSplitHashKeysWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineKeyedMergeFlatTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineKeyedMergeFlatTableAhead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineKeyedMergeUnorderedMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineSplitThreeTexts)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::printf("load average %s\n", drel::bench::load_average().c_str());
  const std::string merged = merge(texts());
  std::printf("keyed merges give the merge's output: %s %s %s (%zu bytes)\n",
              keyed_merge<FlatRows>(texts()) == merged ? "yes" : "NO",
              keyed_merge<FlatRowsAhead>(texts()) == merged ? "yes" : "NO",
              keyed_merge<MapRows>(texts()) == merged ? "yes" : "NO", merged.size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("load average after %s\n", drel::bench::load_average().c_str());
  return 0;
}
