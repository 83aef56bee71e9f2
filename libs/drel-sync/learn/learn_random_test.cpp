// Three devices edit, increment and remove rows of two learning tables, go offline, find their
// tables held open or refused by the core, and crash while rewriting their tables or right
// after recording their edits, in random order. After every quiet phase all devices must hold
// the same tables, each count must equal the sum of every device's increments since the row
// was last removed, and each "last_used" the largest value written since then.
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/learn/testing/learn_device.h"

namespace drel::sync {
namespace {

using testing::FailingTableWrite;
using testing::LearnDevice;

constexpr std::array<const char*, 2> kGroups = {"pinyin/freq", "wubi/freq"};
constexpr std::array<const char*, 6> kRows = {"a 阿", "ba 八", "ni 你", "hao 好", "ma 吗", "ta 他"};

struct Cell {
  std::uint64_t count = 0;
  std::uint64_t last_used = 0;
  bool operator==(const Cell&) const = default;
};
using Cells = std::map<std::string, Cell>;  // "code text" -> count and last_used

Cells cells_of(const LearnDevice& device, const std::string& group) {
  Cells out;
  for (const auto& [row, value] : device.rows(group)) {
    std::string code_text = row;
    code_text[code_text.find('\t')] = ' ';
    const auto bar = value.find('|');
    out[code_text] = {std::stoull(value.substr(0, bar)), std::stoull(value.substr(bar + 1))};
  }
  return out;
}

// The core edits a table's rows and keeps its head as it is, the sync mark of the last
// rewrite included; a new table gets the head the core gives it.
void write_keeping_head(const LearnDevice& device, const std::string& group, const Cells& cells) {
  const std::string text = device.table_text(group);
  const std::size_t end = text.find("\n...\n");
  std::string out = end == std::string::npos
                        ? "---\ncolumns: [code, text, count, last_used]\ndrel:\n  kind: freq\n...\n"
                        : text.substr(0, end + 5);
  for (const auto& [code_text, cell] : cells) {
    const auto space = code_text.find(' ');
    out += code_text.substr(0, space) + "\t" + code_text.substr(space + 1) + "\t" + std::to_string(cell.count) + "\t" +
           std::to_string(cell.last_used) + "\n";
  }
  device.write_table(group, out);
}

// CI runs a couple of seeds; a local run sets DREL_LEARN_SEEDS (and DREL_LEARN_FIRST_SEED to
// split a long run over several processes).
int env_number(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr ? std::max(1, std::atoi(env)) : fallback;
}

std::string table_of(const std::string& group) { return group_table_file(group)->relative_path; }

void run_seed(unsigned seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto pick_group = [&] { return std::string(kGroups[rng() % kGroups.size()]); };
  test::MemoryBackend store;
  std::vector<std::unique_ptr<LearnDevice>> devices;
  for (const char* id : {"pc-a", "pc-b", "pc-c"}) {
    devices.push_back(std::make_unique<LearnDevice>(id));
    std::filesystem::create_directories(devices.back()->context.userdata_dir / "data" / "wubi");
  }
  std::map<std::string, Cells> expected;  // group -> row -> sum of increments, largest last_used
  std::uint64_t now = 1'700'000'000;

  auto round = [&](LearnDevice& device, bool crash) {
    now += 37;
    device.context.now = now;
    if (crash && chance(50)) {
      // Stopped during the file round, after the edits were recorded.
      (void)device.prepare(store);
      return;
    }
    FailingTableWrite disk(1 + static_cast<int>(rng() % 2));
    LearnRoundIo io;
    if (crash) io.table_fs = &disk;
    auto outcome = device.round(store, io);
    if (!crash) {
      ASSERT_TRUE(outcome) << device.context.device_id << ": " << outcome.error();
    }
  };

  // A round while the core holds a table open, or refuses or never answers its edit.
  auto busy_core_round = [&](LearnDevice& device, bool crash) {
    const int pick = static_cast<int>(rng() % 100);
    if (pick < 20) {
      device.core.open_files = {table_of(pick_group())};
    } else if (pick < 35) {
      device.core.refuse_begin[table_of(pick_group())] =
          pick < 28 ? CoreFailure{"核心忙"} : CoreFailure{"等待核心回应超时", true};
    }
    round(device, crash);
    device.core.open_files.clear();
    device.core.refuse_begin.clear();
  };

  auto quiet_passes = [&] {
    for (int pass = 0; pass < 3; ++pass) {
      for (auto& device : devices) {
        round(*device, false);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  };

  for (int phase = 0; phase < 10; ++phase) {
    std::vector<bool> online(devices.size());
    for (auto&& o : online) o = chance(70);
    for (int step = 0; step < 8; ++step) {
      const std::size_t d = rng() % devices.size();
      LearnDevice& device = *devices[d];
      if (chance(60)) {
        const std::string group = pick_group();
        Cells cells = cells_of(device, group);
        if (chance(75) || cells.empty()) {
          const std::string row = kRows[rng() % kRows.size()];
          const std::uint64_t add = 1 + rng() % 5;
          Cell& cell = cells[row];
          if (cell.count == 0) cell.last_used = 1 + rng() % 1000;
          cell.count += add;
          Cell& want = expected[group][row];
          want.count += add;
          want.last_used = std::max(want.last_used, cell.last_used);
        } else {
          // Only the time of last use moves on. (A value overwritten before any round recorded
          // it never existed for the other devices, so it only ever grows here.)
          auto it = std::next(cells.begin(), static_cast<long>(rng() % cells.size()));
          it->second.last_used += 1 + rng() % 100;
          Cell& want = expected[group][it->first];
          want.last_used = std::max(want.last_used, it->second.last_used);
        }
        write_keeping_head(device, group, cells);
      } else if (online[d]) {
        busy_core_round(device, chance(25));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Quiet phase: everyone online, no edits, no crashes, a willing core.
    quiet_passes();
    if (::testing::Test::HasFatalFailure()) return;
    for (const char* group : kGroups) {
      for (auto& device : devices) {
        ASSERT_EQ(cells_of(*device, group), expected[group])
            << device->context.device_id << " " << group << " phase " << phase;
      }
    }
    // Now and then one device removes a row while everyone agrees; all settle before going on.
    if (chance(40)) {
      const std::string group = pick_group();
      LearnDevice& device = *devices[rng() % devices.size()];
      Cells cells = cells_of(device, group);
      if (!cells.empty()) {
        auto victim = std::next(cells.begin(), static_cast<long>(rng() % cells.size()));
        expected[group].erase(victim->first);
        cells.erase(victim);
        write_keeping_head(device, group, cells);
        quiet_passes();
        if (::testing::Test::HasFatalFailure()) return;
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
