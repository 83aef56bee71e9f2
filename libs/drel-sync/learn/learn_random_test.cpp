// Three devices edit, increment and remove rows of two learning tables, go offline and crash
// while rewriting their tables, in random order. After every quiet phase all devices must hold
// the same tables, and each count must equal the sum of every device's increments since the
// row was last removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "backends/memory_backend.h"
#include "drel-sync/learn/testing/learn_device.h"

namespace drel::sync {
namespace {

using testing::freq_table;
using testing::FailingTableWrite;
using testing::LearnDevice;

constexpr std::array<const char*, 2> kGroups = {"pinyin/freq", "wubi/freq"};
constexpr std::array<const char*, 6> kRows = {"a 阿", "ba 八", "ni 你", "hao 好", "ma 吗", "ta 他"};

std::map<std::string, std::uint64_t> counts_of(const LearnDevice& device, const std::string& group) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [row, value] : device.rows(group)) {
    std::string code_text = row;
    code_text[code_text.find('\t')] = ' ';
    out[code_text] = std::stoull(value.substr(0, value.find('|')));
  }
  return out;
}

// CI runs a couple of seeds; a local run sets DREL_LEARN_SEEDS (and DREL_LEARN_FIRST_SEED to
// split a long run over several processes).
// The core edits a table's rows and keeps its head as it is, the sync mark of the last
// rewrite included; a new table gets the head the core gives it.
void write_keeping_head(const LearnDevice& device, const std::string& group,
                        const std::map<std::string, std::uint64_t>& counts) {
  const std::string text = device.table_text(group);
  const std::size_t end = text.find("\n...\n");
  std::string head = end == std::string::npos ? "---\ncolumns: [code, text, count, last_used]\ndrel:\n  kind: freq\n...\n"
                                              : text.substr(0, end + 5);
  device.write_table(group, head + freq_table(counts).substr(testing::kFreqHead.size()));
}

int env_number(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr ? std::max(1, std::atoi(env)) : fallback;
}

void run_seed(unsigned seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  test::MemoryBackend store;
  std::vector<std::unique_ptr<LearnDevice>> devices;
  for (const char* id : {"pc-a", "pc-b", "pc-c"}) {
    devices.push_back(std::make_unique<LearnDevice>(id));
    std::filesystem::create_directories(devices.back()->context.userdata_dir / "data" / "wubi");
  }
  std::map<std::string, std::map<std::string, std::uint64_t>> expected;  // group -> row -> count
  std::uint64_t now = 1'700'000'000;

  auto round = [&](LearnDevice& device, bool crash) {
    now += 37;
    device.context.now = now;
    FailingTableWrite disk(1 + static_cast<int>(rng() % 2));
    LearnRoundIo io;
    if (crash) io.table_fs = &disk;
    auto outcome = device.round(store, io);
    if (!crash) {
      ASSERT_TRUE(outcome) << device.context.device_id << ": " << outcome.error();
    }
  };

  for (int phase = 0; phase < 10; ++phase) {
    std::vector<bool> online(devices.size());
    for (auto&& o : online) o = chance(70);
    for (int step = 0; step < 8; ++step) {
      const std::size_t d = rng() % devices.size();
      LearnDevice& device = *devices[d];
      if (chance(60)) {
        const std::string group = kGroups[rng() % kGroups.size()];
        const std::string row = kRows[rng() % kRows.size()];
        const std::uint64_t add = 1 + rng() % 5;
        auto counts = counts_of(device, group);
        counts[row] += add;
        write_keeping_head(device, group, counts);
        expected[group][row] += add;
      } else if (online[d]) {
        round(device, chance(25));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Quiet phase: everyone online, no edits, no crashes.
    for (int pass = 0; pass < 3; ++pass) {
      for (auto& device : devices) {
        round(*device, false);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    for (const char* group : kGroups) {
      std::map<std::string, std::uint64_t> want;
      for (const auto& [row, count] : expected[group]) {
        if (count != 0) want[row] = count;
      }
      for (auto& device : devices) {
        ASSERT_EQ(counts_of(*device, group), want) << device->context.device_id << " " << group << " phase " << phase;
      }
    }
    // Now and then one device removes a row while everyone agrees; all settle before going on.
    if (chance(40)) {
      const std::string group = kGroups[rng() % kGroups.size()];
      LearnDevice& device = *devices[rng() % devices.size()];
      auto counts = counts_of(device, group);
      if (!counts.empty()) {
        auto victim = std::next(counts.begin(), static_cast<long>(rng() % counts.size()));
        expected[group][victim->first] = 0;
        counts.erase(victim);
        write_keeping_head(device, group, counts);
        for (int pass = 0; pass < 3; ++pass) {
          for (auto& each : devices) {
            round(*each, false);
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST(LearnRandom, ThreeDevicesAgreeOnTheSumOfTheirIncrementsAfterEveryQuietPhase) {
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  const int first = env_number("DREL_LEARN_FIRST_SEED", 1);
  const int seeds = env_number("DREL_LEARN_SEEDS", 2);
  for (int seed = first; seed < first + seeds; ++seed) {
    run_seed(static_cast<unsigned>(seed));
    if (HasFatalFailure()) break;
  }
  utils::set_stderr_sink_for_tests({});
}

}  // namespace
}  // namespace drel::sync
