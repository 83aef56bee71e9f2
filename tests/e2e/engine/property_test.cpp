// Random edit, delete and offline schedules across three devices, with the library's
// invariants checked after every step and convergence checked once edits stop.
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "causal_oracle.h"
#include "drel-sync/engine/conflict_names.h"
#include "drel-sync/engine/testing/device.h"
#include "library_check.h"
#include "seed_search.h"

namespace drel::test {
namespace {

// One run's length. Of ten equally likely draws in step(), four edit, one deletes, one toggles and
// four sync, so 120 steps give about 48 edits, 12 deletions, 12 toggles and 48 sync attempts.
constexpr int kSteps = 120;
// The suffix picks the branch edit() takes: rows are appended to the two dictionaries, one key is
// replaced in the settings file, and the three text files are overwritten whole.
const std::vector<std::string> kPaths = {"a.txt", "b.txt", "notes/c.txt", "d.dict.yaml", "e.dict.yaml", "f.toml"};

// Drives three devices over one store from a single seeded generator, keeping beside them what the
// library owes their users: the tokens not yet knowingly replaced, and the causal oracle's record.
// Callers run open(), then step() with a fresh number each time, then finish(), then judge().
class Schedule {
 public:
  explicit Schedule(std::uint32_t seed, ScheduleFigures* figures = nullptr)
      : random_(seed), seed_(seed), figures_(figures) {}

  void open() { ASSERT_TRUE(sync::init_remote_store(store_, test_key(1))); }

  // One random step: an edit, a deletion, a device going off- or online, or a round.
  void step(int n) {
    // Must come before the step changes a folder: content an earlier round brought in has to reach
    // the oracle before a user acts on it.
    for (Device* each : devices_) oracle_.observe(each->id(), each->folder.files());
    // Device, action and path are drawn in this order on every step, even though a toggle or a
    // sync ignores the path. Another order or number of draws would turn every seed into a
    // different schedule, and the seeds listed at the end would lose their point.
    Device& device = *devices_[pick(devices_.size())];
    int what = static_cast<int>(pick(10));
    const std::string& path = kPaths[pick(kPaths.size())];
    if (std::getenv("TRACE"))
      std::printf("step %d %s %s %s\n", n, device.id().c_str(),
                  what < 4   ? "edit"
                  : what < 5 ? "delete"
                  : what < 6 ? "toggle"
                             : "sync",
                  path.c_str());
    // The bounds split 0 to 9 into 0-3 edit, 4 delete, 5 toggle and 6-9 sync; the trace labels
    // above repeat them and have to change with them.
    if (what < 4)
      edit(device, path, n);
    else if (what < 5)
      remove(device, path);
    else if (what < 6)
      toggle(device);
    else
      sync(device);
    check_step();
  }

  void finish() {
    // sync() silently passes over an offline device, so without this a device left offline would
    // never take part in the closing passes.
    for (Device* device : devices_) offline_.erase(device);
    // Devices sync one after another, so what c publishes reaches a only in the next pass, and a
    // merge made there needs a further one to travel back.
    for (int pass = 0; pass < 4; ++pass) {
      for (Device* device : devices_) sync(*device);
    }
    if (std::getenv("TRACE")) std::printf("quiet\n");
    print_folders(devices_);
    EXPECT_TRUE(converged(devices_)) << "seed " << seed_;
    EXPECT_TRUE(tokens_present(store_, test_key(1), devices_, live_tokens())) << "seed " << seed_;
    // Uses every token ever written, not just those still owed: replaced content may have been
    // uploaded too and must be just as unreadable, as must the path fragments added below.
    std::vector<std::string> readable(all_tokens_.begin(), all_tokens_.end());
    readable.insert(readable.end(), {"notes/", ".dict.yaml", "a.txt", "f.toml"});
    EXPECT_TRUE(nothing_readable(store_, readable)) << "seed " << seed_;
  }

  // The oracle's findings on the final folders (printed with DREL_ORACLE_TRACE set).
  OracleFigures judge() const {
    std::map<std::string, CausalOracle::Files> folders;
    for (const Device* device : devices_) folders[device->id()] = device->folder.files();
    return judge_folders(oracle_, folders, seed_, figures_);
  }

 private:
  // Needs n above zero, since n - 1 would wrap. The distribution's algorithm is left to the
  // standard library, so a seed may give another schedule on another one.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  // Step 17 on pc-b gives "tok17pc-b". A step writes at most one token, and the fixed start and
  // the id after the number keep one from lying inside another ("tok1pc-a" is not in "tok11pc-a"),
  // which the substring searches rely on.
  std::string token(int n, const Device& device) { return "tok" + std::to_string(n) + device.id(); }

  // Tokens a user replaced or deleted knowingly are no longer owed to anyone.
  void supersede_shown(const Device& device, const std::string& path) {
    // Only tokens visible in this device's own file are dropped, whoever wrote them. One still on
    // its way from another device was not seen here, so it stays owed.
    auto content = device.folder.content(path);
    if (!content) return;
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      it = content->find(*it) != std::string::npos ? tokens_.erase(it) : std::next(it);
    }
  }

  void edit(Device& device, const std::string& path, int n) {
    std::string tok = token(n, device);
    auto current = device.folder.content(path);
    if (path.ends_with(".dict.yaml")) {
      // Rows are only added: every earlier row stays owed.
      device.folder.set(path, current.value_or("") + tok + "\t" + tok + "\t1\n");
      oracle_.set(device.id(), path, tok, tok);
    } else if (path.ends_with(".toml")) {
      // Each device sets its own key, so concurrent edits never conflict on one value (a
      // value both sides changed keeps this device's, by design, and is only reported).
      std::string own = device.id().substr(3) + " = ";
      // Collects the other devices' lines. For pc-a the prefix is "a = ", so its old line is left
      // out here and the new one goes last.
      std::string text;
      std::string existing = current.value_or("");
      for (std::string_view rest = existing; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        // A last line without a line feed makes size() + 1 one more than what remains; the min
        // keeps remove_prefix within bounds.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.starts_with(own)) {
          for (auto it = tokens_.begin(); it != tokens_.end();) {
            it = line.find(*it) != std::string_view::npos ? tokens_.erase(it) : std::next(it);
          }
        } else {
          text.append(line).append("\n");
        }
      }
      device.folder.set(path, text + own + "\"" + tok + "\"\n");
      oracle_.set(device.id(), path, device.id().substr(3), tok);
    } else {
      // Has to run before set(), because it reads the tokens from the content about to be
      // overwritten.
      supersede_shown(device, path);
      device.folder.set(path, tok);
      oracle_.set(device.id(), path, "", tok);
    }
    tokens_.insert(tok);
    all_tokens_.insert(tok);
  }

  void remove(Device& device, const std::string& path) {
    supersede_shown(device, path);
    // Asked before the folder drops the file: a deletion of a path this device doesn't hold is no
    // user action, so the oracle isn't told of one.
    if (device.folder.content(path)) oracle_.remove_file(device.id(), path);
    device.folder.remove(path);
  }

  void toggle(Device& device) {
    // erase() returns 0 for a device that was online, and only then is it put in the set.
    if (!offline_.erase(&device)) offline_.insert(&device);
  }

  void sync(Device& device) {
    if (offline_.contains(&device)) return;
    auto outcome = device.sync(store_, now_);
    // A failed assertion leaves only this function; the loops running the steps check for fatal
    // failures themselves.
    ASSERT_TRUE(outcome) << "seed " << seed_ << " " << device.id() << ": " << sync::log_text(outcome.error());
    // Only a completed round moves the clock, so no two of them share a time.
    now_ += 60;
    oracle_.synced(device.id());
    if (!figures_) return;
    ++figures_->rounds;
    for (const sync::RoundConflict& conflict : outcome->conflicts) {
      if (conflict.copy) ++figures_->copies;
      figures_->notes += conflict.notes.size();
    }
  }

  std::set<std::string> live_tokens() const { return tokens_; }

  static void print_folders(const std::vector<Device*>& devices) {
    if (!std::getenv("TRACE")) return;
    for (Device* d : devices)
      for (auto& [p, c] : d->folder.files()) std::printf("   %s %s = %s\n", d->id().c_str(), p.c_str(), c.c_str());
  }

  void check_step() {
    print_folders(devices_);
    ASSERT_TRUE(tokens_present(store_, test_key(1), devices_, tokens_)) << "seed " << seed_;
  }

  std::mt19937 random_;
  std::uint32_t seed_;
  ScheduleFigures* figures_;
  MemoryBackend store_;
  Device a_{"pc-a"}, b_{"pc-b"}, c_{"pc-c"};
  // Points into the members above, so those must be declared first, and a Schedule must not be
  // copied or moved.
  std::vector<Device*> devices_{&a_, &b_, &c_};
  std::set<Device*> offline_;
  std::set<std::string> tokens_;
  std::set<std::string> all_tokens_;
  CausalOracle oracle_;
  std::uint64_t now_ = 1'700'000'000;
};

class RandomSchedules : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RandomSchedules, KeepEveryOwedContentAndConverge) {
  Schedule schedule(GetParam());
  ASSERT_NO_FATAL_FAILURE(schedule.open());
  for (int n = 0; n < kSteps && !HasFatalFailure(); ++n) schedule.step(n);
  if (HasFatalFailure()) return;
  schedule.finish();
  // Nothing stranded in a copy, no stale value. (Values brought back are only counted: the
  // seed search prints them.)
  OracleFigures found = schedule.judge();
  EXPECT_EQ(found.stranded, 0u) << "seed " << GetParam();
  EXPECT_EQ(found.stale, 0u) << "seed " << GetParam();
}

// DREL_ENGINE_SEEDS=N runs N further seeds (for searching, not for CI).
TEST(RandomSchedulesSearch, ManySeeds) {
  search_seeds("DREL_ENGINE_SEEDS",
               [](std::uint32_t seed, ScheduleFigures& figures, const std::function<bool()>& failed) {
                 Schedule schedule(seed, &figures);
                 schedule.open();
                 // Failures are intercepted during a search, so HasFatalFailure() would stay
                 // false; the callback looks at the intercepted results instead.
                 for (int n = 0; n < kSteps && !failed(); ++n) schedule.step(n);
                 if (failed()) return;
                 schedule.finish();
                 schedule.judge();
               });
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSchedules,
                         ::testing::Values(1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u, 144u, 233u, 377u, 610u, 987u,
                                           1597u, 2584u, 4181u, 6765u, 10946u,
                                           // Schedules that once reverted a value only one device had set.
                                           102097u, 103187u, 103613u, 104226u, 105285u, 105575u, 108974u, 110121u,
                                           110731u, 112274u, 113940u, 114126u, 114441u, 114638u, 125058u, 125930u,
                                           127080u, 127818u, 128497u, 128533u, 128861u, 129493u, 130310u, 130355u,
                                           131070u, 131500u, 135432u, 135571u, 136539u, 137085u));

}  // namespace
}  // namespace drel::test
