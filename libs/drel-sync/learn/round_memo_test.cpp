#include "drel-sync/learn/round_memo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-platform/testing/manual_clock.h"
#include "drel-platform/testing/scripted_folder_changes.h"
#include "drel-platform/unique_fd.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/testing/learn_device.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

using testing::freq_table;
using testing::LearnDevice;

constexpr std::array<const char*, 2> kGroups = {"pinyin/freq", "wubi/freq"};

// The same tokens in both worlds, so that rewritten tables can be compared byte for byte. Each
// round starts them from its time: a round the memo skips whole draws none.
class CountingRandom final : public platform::Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next_++);
  }
  void restart(std::uint64_t at) { next_ = at; }

 private:
  std::uint64_t next_ = 0;
};

// One store with two peers (the second only in the random steps) and a device. In the remembering world the device
// keeps its memo and its state between rounds, with a memo clock a day ahead so that it trusts every file it has seen
// (every edit below changes the file's size); in the other it rebuilds every group each round.
struct World {
  explicit World(platform::Clock* memo_clock) {
    for (LearnDevice* d : {&peer, &second_peer, &device}) {
      std::filesystem::create_directories(d->context.userdata_dir / "data" / "wubi");
      d->use_memo = false;
    }
    if (memo_clock) {
      device.memo = LearnMemo(*memo_clock);
      device.use_memo = true;
      device.keep_state = true;
    }
  }
  test::MemoryBackend store;
  LearnDevice peer{"pc-b"};
  LearnDevice second_peer{"pc-c"};
  LearnDevice device{"pc-a"};
  std::vector<std::string> warnings;
  CountingRandom tokens;
};

// What a round leaves that anybody could see: tables, warnings, the learning state as stored
// (the table heads' random token aside) and the own lane.
void expect_same(World& remembering, World& rebuilding, const std::string& step) {
  SCOPED_TRACE(step);
  LearnDevice& a = remembering.device;
  LearnDevice& b = rebuilding.device;
  for (const char* group : kGroups) EXPECT_EQ(a.table_text(group), b.table_text(group)) << group;
  EXPECT_EQ(remembering.warnings, rebuilding.warnings);
  auto stored_a = load_own_learn_state(a.context);
  auto stored_b = load_own_learn_state(b.context);
  ASSERT_TRUE(stored_a && stored_b);
  EXPECT_EQ(a.state, *stored_a) << "the state kept in memory is the stored one";
  EXPECT_EQ(utils::testing::read_text(learn_state_dir(a.context.state_dir, a.context.library) / kLearnStateFileName),
            learn_state_to_text(a.state))
      << "stored byte for byte as a whole save writes it";
  ASSERT_EQ(stored_a->groups.size(), stored_b->groups.size());
  for (const auto& [name, group] : stored_a->groups) {
    SCOPED_TRACE(name);
    const GroupState& other = stored_b->groups.at(name);
    EXPECT_EQ(group.base, other.base);
    EXPECT_EQ(group.contrib, other.contrib);
    EXPECT_EQ(group.last_base, other.last_base);
    EXPECT_EQ(group.base_at, other.base_at);
    EXPECT_EQ(group.peer_seen, other.peer_seen);
    const auto kind = group_table_file(name)->kind;
    auto base_a = parse_learn_table(kind, group.base);
    auto base_b = parse_learn_table(kind, other.base);
    ASSERT_EQ(base_a.has_value(), base_b.has_value());
    if (base_a) {
      EXPECT_EQ(base_a->rows, base_b->rows);
    }
  }
  EXPECT_EQ(stored_a->pending, stored_b->pending);
  EXPECT_EQ(stored_a->peer_seen, stored_b->peer_seen);
  EXPECT_EQ(stored_a->last_ok, stored_b->last_ok);
  EXPECT_EQ(stored_a->index_gen, stored_b->index_gen);
  ASSERT_EQ(stored_a->own_index.has_value(), stored_b->own_index.has_value());
  if (stored_a->own_index) {
    EXPECT_EQ(stored_a->own_index->objects, stored_b->own_index->objects);
  }
}

class LearnMemoRounds : public ::testing::Test {
 protected:
  LearnMemoRounds() {
    utils::set_stderr_sink_for_tests([](std::string_view) {});
    ahead.advance(std::chrono::hours(24 * 365 * 80));
  }
  ~LearnMemoRounds() override { utils::set_stderr_sink_for_tests({}); }

  // The same step in both worlds.
  void both(const std::function<void(World&)>& step) {
    step(remembering);
    step(rebuilding);
  }
  static void round(World& w, LearnDevice& d, std::uint64_t seconds = 60) {
    d.context.now += seconds;
    LearnRoundIo io;
    w.tokens.restart(d.context.now);
    io.random = &w.tokens;
    auto outcome = d.round(w.store, io);
    ASSERT_TRUE(outcome) << d.context.device_id << ": " << outcome.error();
    if (&d == &w.device) w.warnings = std::move(outcome->warnings);
  }
  // The device's round in both worlds; the number of groups the memo spared (a round skipped
  // whole spares the rebuild of every group).
  std::uint64_t device_round(const std::string& step, std::uint64_t seconds = 60) {
    const std::uint64_t before = remembering.device.memo.reused();
    const std::uint64_t rounds_before = remembering.device.memo.rounds_reused();
    both([&](World& w) { round(w, w.device, seconds); });
    expect_same(remembering, rebuilding, step);
    return remembering.device.memo.reused() - before +
           kGroups.size() * (remembering.device.memo.rounds_reused() - rounds_before);
  }
  // A row published by the peer and one of the device's own, taken in by a first round.
  void one_row_each_and_first_round();
  // The device's round with `change` made between the recording of the local edits and the
  // learning round, as the file round may.
  static void round_changed_after_recording(World& w, const std::function<void(LearnDevice&)>& change) {
    LearnDevice& d = w.device;
    d.context.now += 60;
    auto skipped = d.prepare(w.store);
    ASSERT_TRUE(skipped) << skipped.error();
    change(d);
    LearnRoundIo io;
    w.tokens.restart(d.context.now);
    io.random = &w.tokens;
    // As LearnDevice::round: the memo's note of the state file stands.
    if (d.use_memo) io.memo = &d.memo;
    if (!d.use_memo) d.memo.state_unknown();
    auto outcome = run_learn_round(d.context, d.core, w.store, testing::test_files_key(), d.state, *skipped, io);
    ASSERT_TRUE(outcome) << outcome.error();
    d.memo.state_saved(d.context);
    w.warnings = std::move(outcome->warnings);
  }
  // Quiet rounds until one is skipped whole, then one input moved: the round is not skipped.
  void each_input_moved_brings_the_round_back();
  // After quiet rounds another program rewrites the state with one count of the stored base
  // changed, the texts keeping their lengths: the next round finds the row changed.
  void quiet_rounds_then_a_rewritten_count();
  // Quiet rounds until one is skipped whole (three at most); the skips counted before them.
  std::uint64_t quiet_until_one_is_skipped_whole(const std::string& what = "quiet") {
    const std::uint64_t before = remembering.device.memo.rounds_reused();
    for (int quiet = 0; quiet < 3 && remembering.device.memo.rounds_reused() == before; ++quiet) device_round(what);
    return before;
  }

  platform::testing::ManualClock ahead;
  World remembering{&ahead};
  World rebuilding{nullptr};
};

std::filesystem::path mirror_file(const LearnDevice& d, const std::string& peer, const std::string& name) {
  const auto dir = learn_state_dir(d.context.state_dir, d.context.library);
  return peer_mirror_dir(dir, peer, d.state.peer_seen.at(peer)) / name;
}

TEST_F(LearnMemoRounds, SkippedWorkNeverChangesWhatARoundLeaves) {
  both([](World& w) {
    w.peer.write_table("pinyin/freq", freq_table({{"ni 你", 3}, {"hao 好", 2}}));
    w.peer.write_table("wubi/freq", freq_table({{"wq 你", 1}}));
    round(w, w.peer);
    w.device.write_table("pinyin/freq", freq_table({{"ma 吗", 4}}));
  });
  device_round("first round merges the peer");
  device_round("the round after it takes note");
  EXPECT_GE(device_round("a quiet round"), 2 * kGroups.size()) << "both groups recorded and rebuilt from memory";

  both([](World& w) { w.device.write_table("pinyin/freq", w.device.table_text("pinyin/freq") + "ta\t他\t1\t1\n"); });
  device_round("a new row in one table");
  device_round("quiet again");

  both([](World& w) {
    w.peer.write_table("wubi/freq", freq_table({{"wq 你", 12}, {"ty 他", 1}}));
    round(w, w.peer);
  });
  device_round("the peer publishes a new lane");
  device_round("quiet after the peer");

  both([](World& w) {
    std::string text = w.device.table_text("pinyin/freq");
    text.erase(text.find("ma\t"), text.find('\n', text.find("ma\t")) - text.find("ma\t") + 1);
    w.device.write_table("pinyin/freq", text);
  });
  device_round("an own removal");
  device_round("quiet with the removal kept");
  device_round("thirty-one days later the removal may be forgotten", 31 * 86400);
  device_round("eight days later the base is renewed", 8 * 86400);
  device_round("quiet once more");

  both([](World& w) { std::filesystem::remove(mirror_file(w.device, "pc-b", "wubi/freq.base")); });
  device_round("a mirror file lost");
  device_round("quiet without it");

  both([](World& w) { std::filesystem::remove(w.device.table_path("pinyin/freq")); });
  device_round("a table deleted");
  device_round("quiet after the deletion");
}

int env_number(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr ? std::atoi(env) : fallback;
}

// Sets the count of a "code text" row of a device's table (none removes it), leaving every other
// byte as it was. Each edit gets a modification time of its own: the remembering device trusts
// any file whose stamp it has seen, and two writes within one tick of the file times, of one
// size, would otherwise look alike.
// `after_text`: the row's fields after its text, TAB-separated.
void set_row_fields(LearnDevice& d, const std::string& group, const std::string& code_text,
                    const std::optional<std::string>& after_text) {
  static int edits = 0;
  std::string text = d.table_text(group);
  if (text.empty()) text = group.ends_with("/temp") ? testing::kTempHead : testing::kFreqHead;
  std::string start = code_text + "\t";
  start[start.find(' ')] = '\t';
  std::size_t at = text.find("\n" + start);
  if (at != std::string::npos) ++at;
  const std::string line = after_text ? start + *after_text + "\n" : "";
  if (at == std::string::npos) {
    text += line;
  } else {
    text.replace(at, text.find('\n', at) + 1 - at, line);
  }
  d.write_table(group, text);
  const auto path = d.table_path(group);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(++edits));
}

void set_row(LearnDevice& d, const std::string& group, const std::string& code_text, std::optional<std::uint64_t> count,
             std::uint64_t last_used) {
  set_row_fields(d, group, code_text,
                 count ? std::optional(std::to_string(*count) + "\t" + std::to_string(last_used)) : std::nullopt);
}

// The fields of a temp table's row (weight, count, creation time) from one random draw; none
// (the row removed) one time in five.
std::optional<std::string> random_temp_fields(std::mt19937& rng) {
  const std::uint32_t draw = static_cast<std::uint32_t>(rng());
  if (draw % 5 == 0) return std::nullopt;
  return std::to_string(draw / 5 % 4) + "\t" + std::to_string(1 + draw / 20 % 6) + "\t" +
         std::to_string(100 + draw / 120 % 3);
}

void LearnMemoRounds::one_row_each_and_first_round() {
  both([](World& w) {
    set_row(w.peer, "pinyin/freq", "ni 你", 3, 1);
    round(w, w.peer);
    set_row(w.device, "pinyin/freq", "ma 吗", 4, 1);
  });
  device_round("first round");
}

// Single rows edited and removed here and on the peers, new peer generations, mirror files lost,
// quiet rounds and jumps of days (removals forgotten, bases renewed), in random order: after every step the
// device that remembers leaves byte for byte what the one that rebuilds everything leaves.
TEST_F(LearnMemoRounds, RandomSingleRowStepsLeaveWhatAFullRebuildLeaves) {
  const int seed = env_number("DREL_LEARN_MEMO_SEED", 1);
  const int steps = env_number("DREL_LEARN_MEMO_STEPS", 60);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr std::array<const char*, 6> kRows = {"a 阿", "ba 八", "ni 你", "hao 好", "ma 吗", "ta 他"};
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  both([](World& w) {
    for (LearnDevice* p : {&w.peer, &w.second_peer}) {
      set_row(*p, "pinyin/freq", "ni 你", 3, 1);
      set_row(*p, "wubi/freq", "wq 你", 2, 1);
      round(w, *p);
    }
    set_row(w.device, "pinyin/freq", "ma 吗", 4, 1);
  });
  device_round("first round");
  for (int step = 0; step < steps; ++step) {
    const std::string group = kGroups[pick(kGroups.size())];
    const std::string row = kRows[pick(kRows.size())];
    const std::optional<std::uint64_t> count = pick(4) == 0 ? std::nullopt : std::optional<std::uint64_t>(1 + pick(9));
    const std::uint64_t last_used = 1 + pick(5);
    const std::size_t kind = pick(6);
    std::uint64_t seconds = 60;
    std::string what;
    if (kind <= 1) {
      what = "the device sets " + row + " of " + group + " to " + (count ? std::to_string(*count) : "nothing");
      both([&](World& w) { set_row(w.device, group, row, count, last_used); });
    } else if (kind == 2) {
      const bool second = pick(2) == 1;
      what = std::string(second ? "pc-c" : "pc-b") + " sets " + row + " of " + group + " and publishes";
      both([&](World& w) {
        LearnDevice& p = second ? w.second_peer : w.peer;
        set_row(p, group, row, count, last_used);
        round(w, p);
      });
    } else if (kind == 5) {
      const std::string peer = pick(2) == 1 ? "pc-c" : "pc-b";
      what = "the mirror of " + peer + " loses " + group + ".base";
      both([&](World& w) {
        if (w.device.state.peer_seen.contains(peer))
          std::filesystem::remove(mirror_file(w.device, peer, group + ".base"));
      });
    } else if (kind == 3) {
      seconds = (1 + pick(40)) * 86400;
      what = std::to_string(seconds / 86400) + " days later";
    } else {
      what = "a quiet round";
    }
    device_round("step " + std::to_string(step) + ": " + what, seconds);
    if (HasFailure()) return;
  }
  EXPECT_GT(remembering.device.memo.mirrors_reused(), 0U) << "the steps reached the memo's mirrors";
  EXPECT_GT(remembering.device.memo.reused(), 0U) << "the steps reached the memo's quiet groups";
  EXPECT_GT(remembering.device.memo.parses_reused(), 0U) << "the steps reached the memo's parsed texts";
  EXPECT_GT(remembering.device.memo.rows_merged(), 0U) << "the steps reached the merge of the edited rows alone";
}

// Edits of a few rows after quiet rounds, the rebuild that merges the edited rows alone: changed
// counts and times, weights raised and lowered, removals, new rows, rows the peers hold too and
// rows only they hold, with the peers publishing now and then. After every step both worlds leave the same, byte for
// byte.
TEST_F(LearnMemoRounds, RandomEditsAfterQuietRoundsLeaveWhatAFullRebuildLeaves) {
  const int seed = env_number("DREL_LEARN_MEMO_SEED", 1);
  const int steps = env_number("DREL_LEARN_MEMO_STEPS", 60) / 2;
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr std::array<const char*, 8> kRows = {"a 阿", "ba 八", "ni 你", "hao 好", "ma 吗", "ta 他", "wo 我", "de 的"};
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  both([](World& w) {
    for (LearnDevice* p : {&w.peer, &w.second_peer}) {
      set_row(*p, "pinyin/freq", "ni 你", 3, 1);
      set_row(*p, "pinyin/freq", "hao 好", 1, 2);
      round(w, *p);
    }
    set_row(w.device, "pinyin/freq", "ma 吗", 4, 1);
    set_row(w.device, "wubi/freq", "wq 你", 2, 1);
  });
  device_round("first round");
  const std::uint64_t merged_before = remembering.device.memo.rows_merged();
  for (int step = 0; step < steps; ++step) {
    const std::string at = "step " + std::to_string(step) + ": ";
    if (pick(3) == 0) {
      const bool second = pick(2) == 1;
      const std::string row = kRows[pick(kRows.size())];
      const std::optional<std::uint64_t> count =
          pick(5) == 0 ? std::nullopt : std::optional<std::uint64_t>(1 + pick(9));
      const std::uint64_t last_used = 1 + pick(5);
      const bool temp = pick(2) == 1;
      const auto temp_fields = random_temp_fields(rng);
      both([&](World& w) {
        LearnDevice& p = second ? w.second_peer : w.peer;
        if (temp) {
          set_row_fields(p, "pinyin/temp", row, temp_fields);
        } else {
          set_row(p, "pinyin/freq", row, count, last_used);
        }
        round(w, p);
      });
      device_round(at + "a peer publishes " + row + (temp ? " in temp" : ""));
    }
    device_round(at + "quiet");
    device_round(at + "quiet again");
    std::string what;
    const std::size_t edits = 1 + pick(3);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::string row = kRows[pick(kRows.size())];
      const std::optional<std::uint64_t> count =
          pick(4) == 0 ? std::nullopt : std::optional<std::uint64_t>(1 + pick(9));
      const std::uint64_t last_used = 1 + pick(5);
      if (pick(3) == 0) {
        const auto temp_fields = random_temp_fields(rng);
        what += " temp:" + row + "=" + temp_fields.value_or("none");
        both([&](World& w) { set_row_fields(w.device, "pinyin/temp", row, temp_fields); });
        continue;
      }
      what += " " + row + "=" + (count ? std::to_string(*count) + "@" + std::to_string(last_used) : "none");
      both([&](World& w) { set_row(w.device, "pinyin/freq", row, count, last_used); });
    }
    device_round(at + "the device edits" + what);
    EXPECT_EQ(remembering.device.table_text("pinyin/temp"), rebuilding.device.table_text("pinyin/temp")) << at;
    if (HasFailure()) return;
  }
  EXPECT_GT(remembering.device.memo.rows_merged(), merged_before) << "the steps reached the merge of edited rows";
}

// The file sync runs between the recording of the local edits and the learning round, and may
// bring a new version of a table: the rebuild reads what is there, not what the recording read.
// The table file rewritten with `text`, its modification time put back as it was: only its
// change time (and, when `other_inode`, its inode) tells.
void rewrite_in_the_same_tick(const std::filesystem::path& path, const std::string& text, bool other_inode) {
  const auto mtime = std::filesystem::last_write_time(path);
  const auto target = other_inode ? std::filesystem::path(path.string() + ".new") : path;
  std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::last_write_time(target, mtime);
  if (other_inode) std::filesystem::rename(target, path);
}

// The file's bytes replaced by `text` of the same length through a shared mapping.
void write_through_mapping(const std::filesystem::path& path, const std::string& text) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(std::filesystem::file_size(path), text.size());
  void* mapped = ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, text.data(), text.size());
  ::msync(mapped, text.size(), MS_SYNC);
  ::munmap(mapped, text.size());
}

// The user folder put back from a copy, the old one kept aside: nothing below it is touched, the
// copy's folders are new ones under the old names.
void move_away_and_copy_back(const LearnDevice& d) {
  const auto user = d.context.userdata_dir;
  std::filesystem::rename(user, user.string() + ".old");
  std::filesystem::copy(user.string() + ".old", user, std::filesystem::copy_options::recursive);
}

// A round skipped whole stands for a round that reads everything again: each input it depends on,
// moved while every other stays as it was, brings the whole round back.
TEST_F(LearnMemoRounds, ARoundSkippedWholeStillSeesEachInputThatMoved) { each_input_moved_brings_the_round_back(); }

// The same where the folders cannot be watched: each is looked at instead.
TEST_F(LearnMemoRounds, ARoundSkippedWholeWithoutAFolderWatchStillSeesEachInputThatMoved) {
  platform::testing::ScriptedFolderChanges refusing;
  refusing.refuse_arm = true;
  remembering.device.memo = LearnMemo(ahead, platform::system_file_system(), &refusing);
  each_input_moved_brings_the_round_back();
  EXPECT_GT(refusing.arms, 0);
  EXPECT_EQ(refusing.reads, 0);
}

// A device with no table yet; between the recording and the round (while the file round runs)
// its user folder comes back from a copy that holds one. No folder the skipped round read has
// changed and there was no table to look at: only the sight of the data folder itself tells.
TEST_F(LearnMemoRounds, AUserFolderPutBackWithATableBringsTheRoundBack) {
  // No peer yet: an empty mirrors folder.
  both([](World& w) {
    std::filesystem::create_directories(learn_state_dir(w.device.context.state_dir, w.device.context.library) /
                                        "peers");
  });
  device_round("first round, nothing to learn");
  const std::uint64_t skipped_before = quiet_until_one_is_skipped_whole();
  ASSERT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 1);
  both([](World& w) {
    round_changed_after_recording(w, [](LearnDevice& d) {
      move_away_and_copy_back(d);
      d.write_table("pinyin/freq", freq_table({{"ma 吗", 4}}));
    });
  });
  expect_same(remembering, rebuilding, "the copy's table is learned");
  EXPECT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 1);
  EXPECT_NE(remembering.device.state.groups.count("pinyin/freq"), 0U);
}

// No watch reports a write through a shared mapping: made between the recording and the round,
// only the table's own stat tells.
TEST_F(LearnMemoRounds, ATableWrittenThroughAMappingAfterTheRecordingIsReadAgain) {
  one_row_each_and_first_round();
  const std::uint64_t skipped_before = quiet_until_one_is_skipped_whole();
  ASSERT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 1);
  both([](World& w) {
    round_changed_after_recording(w, [](LearnDevice& d) {
      std::string text = d.table_text("pinyin/freq");
      const std::size_t count = text.find("ma\t吗\t4");
      ASSERT_NE(count, std::string::npos);
      text[count + std::string("ma\t吗\t").size()] = '5';
      write_through_mapping(d.table_path("pinyin/freq"), text);
    });
  });
  expect_same(remembering, rebuilding, "the mapped write is read");
  EXPECT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 1);
}

// The watch armed for a quiet round reports a change (an event, or events lost in an overflow:
// the same to the memo) though nothing that matters moved: the next round is done in full, arms
// the watch again, and the one after it is skipped.
TEST_F(LearnMemoRounds, AnyChangeTheWatchReportsBringsOneFullRound) {
  platform::testing::ScriptedFolderChanges watch;
  remembering.device.memo = LearnMemo(ahead, platform::system_file_system(), &watch);
  one_row_each_and_first_round();
  const std::uint64_t skipped_before = quiet_until_one_is_skipped_whole();
  ASSERT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 1);
  const int arms_before = watch.arms;
  watch.report_change = true;
  device_round("a change reported");
  EXPECT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 1);
  EXPECT_EQ(watch.arms, arms_before + 1) << "armed again by the full round";
  device_round("quiet again");
  EXPECT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 2);
  EXPECT_TRUE(std::ranges::find(watch.watched, remembering.device.table_path("pinyin/freq")) != watch.watched.end());
}

// A stray mirror folder made after the round looked at the mirrors and before the watch was
// armed: the watch never reports it, the look after arming does, and the next round prunes it.
TEST_F(LearnMemoRounds, AChangeJustBeforeTheWatchIsArmedIsSeen) {
  platform::testing::ScriptedFolderChanges watch;
  remembering.device.memo = LearnMemo(ahead, platform::system_file_system(), &watch);
  both([](World& w) {
    w.peer.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
    round(w, w.peer);
  });
  device_round("first round");
  auto stray = [](const World& w) {
    return learn_state_dir(w.device.context.state_dir, w.device.context.library) / "peers" / "pc-b" / "999";
  };
  watch.on_arm = [&] { std::filesystem::create_directories(stray(remembering)); };
  for (int quiet = 0; quiet < 3 && watch.arms == 0; ++quiet) device_round("quiet until the watch is armed");
  ASSERT_TRUE(std::filesystem::exists(stray(remembering)));
  std::filesystem::create_directories(stray(rebuilding));
  const std::uint64_t skipped_before = remembering.device.memo.rounds_reused();
  device_round("the stray folder is pruned");
  EXPECT_EQ(remembering.device.memo.rounds_reused(), skipped_before);
  EXPECT_FALSE(std::filesystem::exists(stray(remembering)));
}

void LearnMemoRounds::each_input_moved_brings_the_round_back() {
  both([](World& w) {
    w.peer.write_table("pinyin/freq", freq_table({{"ni 你", 3}, {"hao 好", 2}}));
    w.peer.write_table("wubi/freq", freq_table({{"wq 你", 1}}));
    round(w, w.peer);
    w.device.write_table("pinyin/freq", freq_table({{"ma 吗", 4}, {"ta 他", 2}}));
  });
  device_round("first round merges the peer");
  auto count_to = [](const std::string& digit) {
    return [digit](World& w) {
      std::string text = w.device.table_text("pinyin/freq");
      text.replace(text.find("ma\t吗\t") + std::string("ma\t吗\t").size(), 1, digit);
      return text;
    };
  };
  auto stray_mirror = [](const World& w) {
    return learn_state_dir(w.device.context.state_dir, w.device.context.library) / "peers" / "pc-b" / "999";
  };
  struct Case {
    std::string what;
    std::function<void(World&)> change;
    std::uint64_t seconds = 60;
  };
  const std::vector<Case> cases = {
      {"a table created", [](World& w) { set_row_fields(w.device, "pinyin/temp", "wo 我", "1\t1\t100"); }},
      {"a table changed, same size, same modification time",
       [&](World& w) { rewrite_in_the_same_tick(w.device.table_path("pinyin/freq"), count_to("7")(w), false); }},
      {"a table replaced by another file of the same size and time",
       [&](World& w) { rewrite_in_the_same_tick(w.device.table_path("pinyin/freq"), count_to("8")(w), true); }},
      {"a table written through a shared mapping, which no watch reports",
       [&](World& w) { write_through_mapping(w.device.table_path("pinyin/freq"), count_to("9")(w)); }},
      {"the peer publishes a new generation",
       [](World& w) {
         w.peer.write_table("wubi/freq", freq_table({{"wq 你", 5}}));
         round(w, w.peer);
       }},
      {"a mirror file replaced by a copy of it",
       [](World& w) {
         const auto file = mirror_file(w.device, "pc-b", "wubi/freq.base");
         rewrite_in_the_same_tick(file, utils::testing::read_text(file), true);
       }},
      {"a mirror file lost",
       [](World& w) { std::filesystem::remove(mirror_file(w.device, "pc-b", "wubi/freq.base")); }},
      {"a stray mirror folder", [&](World& w) { std::filesystem::create_directories(stray_mirror(w)); }},
      {"a table's folder gains a table", [](World& w) { set_row_fields(w.device, "wubi/temp", "wo 我", "1\t1\t100"); }},
      {"the user folder moved away and copied back", [](World& w) { move_away_and_copy_back(w.device); }},
      {"an own removal", [](World& w) { set_row(w.device, "pinyin/freq", "ta 他", std::nullopt, 1); }},
      {"the removal old enough to be forgotten", [](World&) {}, 31 * 86400},
      {"the base old enough to be renewed", [](World&) {}, 8 * 86400},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    // Quiet rounds until one is skipped whole: the change below meets that record.
    const std::uint64_t skipped_before = quiet_until_one_is_skipped_whole("quiet before: " + one.what);
    ASSERT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 1) << "no round was skipped whole";
    both(one.change);
    device_round(one.what, one.seconds);
    EXPECT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 1) << "skipped although an input moved";
    EXPECT_FALSE(std::filesystem::exists(stray_mirror(remembering)));
    if (HasFailure()) return;
  }
}

TEST_F(LearnMemoRounds, ATableChangedBetweenTheRecordingAndTheRoundIsReadAgain) {
  one_row_each_and_first_round();
  both([](World& w) {
    set_row(w.device, "pinyin/freq", "ma 吗", 6, 2);
    round_changed_after_recording(w, [](LearnDevice& d) { set_row(d, "pinyin/freq", "ta 他", 2, 3); });
  });
  expect_same(remembering, rebuilding, "a table written between the recording and the round");
  EXPECT_TRUE(remembering.device.rows("pinyin/freq").contains("ta\t他"));
  device_round("the round after it");
}

// A contribution stored in another form than the one it is written in (CR LF line ends) is
// taken from the memo as parsed, never as if the stored text were already the written one.
TEST_F(LearnMemoRounds, AContributionStoredInAnotherFormIsWrittenAsARebuildWritesIt) {
  one_row_each_and_first_round();
  both([](World& w) { set_row(w.device, "pinyin/freq", "ma 吗", 6, 2); });
  device_round("an edit the memo keeps the contribution of");
  both([](World& w) {
    auto stored = load_own_learn_state(w.device.context);
    ASSERT_TRUE(stored);
    std::string& contrib = stored->groups.at("pinyin/freq").contrib;
    for (std::size_t at = contrib.find('\n'); at != std::string::npos; at = contrib.find('\n', at + 2)) {
      contrib.insert(at, "\r");
    }
    ASSERT_TRUE(save_learn_state(w.device.context, *stored));
  });
  device_round("the contribution stored with CR LF");
  EXPECT_EQ(remembering.device.state.groups.at("pinyin/freq").contrib.find('\r'), std::string::npos);
  both([](World& w) { set_row(w.device, "pinyin/freq", "ta 他", 1, 3); });
  device_round("an edit after it");
}

std::filesystem::path state_file_of(const LearnDevice& d) {
  return learn_state_dir(d.context.state_dir, d.context.library) / kLearnStateFileName;
}

// A whole save puts a new file in place; a round that moves nothing but last_ok writes its
// digits into the file there.
TEST_F(LearnMemoRounds, OnlyARoundThatMovesNothingButLastOkRewritesItInPlace) {
  both([](World& w) {
    w.peer.write_table("pinyin/freq", freq_table({{"ni 你", 3}, {"hao 好", 2}}));
    round(w, w.peer);
    w.device.write_table("pinyin/freq", freq_table({{"ma 吗", 4}}));
  });
  device_round("first round merges the peer");
  device_round("the round after it takes note");
  struct Step {
    const char* name;
    std::function<void(World&)> change;
    bool in_place;
  };
  const std::vector<Step> steps = {
      {"quiet", {}, true},
      {"a row edited", [](World& w) { set_row(w.device, "pinyin/freq", "ma 吗", 9, 1); }, false},
      {"quiet after the edit", {}, true},
      {"the peer publishes",
       [](World& w) {
         set_row(w.peer, "pinyin/freq", "ta 他", 2, 1);
         round(w, w.peer);
       },
       false},
      {"quiet after the peer", {}, true},
  };
  for (const Step& step : steps) {
    if (step.change) both(step.change);
    // Held open, the file there before the round keeps its inode from being reused.
    const platform::UniqueFd held(::open(state_file_of(remembering.device).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    device_round(step.name);
    struct stat before {
    }, now{};
    ASSERT_EQ(::fstat(held.get(), &before), 0);
    ASSERT_EQ(::stat(state_file_of(remembering.device).c_str(), &now), 0);
    EXPECT_EQ(before.st_ino == now.st_ino, step.in_place) << step.name;
  }
}

TEST_F(LearnMemoRounds, AStateSavedByAnotherStepIsLoadedAgain) {
  both([](World& w) {
    w.device.write_table("pinyin/freq", freq_table({{"ma 吗", 4}}));
    round(w, w.device);
  });
  // Another step of the same process (a device command) changes the stored state.
  both([](World& w) {
    auto stored = load_own_learn_state(w.device.context);
    ASSERT_TRUE(stored);
    stored->groups.at("pinyin/freq").base_at += 1;
    ASSERT_TRUE(save_learn_state(w.device.context, *stored));
  });
  device_round("after another save");
}

// The prints of the state's texts are kept from round to round; a state file that another
// program puts back (an older copy, with another base) is read as it is now, never through them.
TEST_F(LearnMemoRounds, AStateFileRewrittenByAnotherProgramIsReadAsItIsNow) {
  one_row_each_and_first_round();
  device_round("the round after it takes note");
  device_round("quiet");
  both([](World& w) {
    auto stored = load_own_learn_state(w.device.context);
    ASSERT_TRUE(stored);
    std::string& base = stored->groups.at("pinyin/freq").base;
    const std::size_t row = base.find("ma\t");
    ASSERT_NE(row, std::string::npos);
    base.erase(row, base.find('\n', row) + 1 - row);
    std::ofstream(state_file_of(w.device), std::ios::binary | std::ios::trunc) << learn_state_to_text(*stored);
  });
  device_round("the table's row is found again against the older base");
  device_round("quiet after it");
}

void LearnMemoRounds::quiet_rounds_then_a_rewritten_count() {
  one_row_each_and_first_round();
  device_round("the round after it takes note");
  device_round("quiet");
  device_round("quiet again");
  both([](World& w) {
    auto stored = load_own_learn_state(w.device.context);
    ASSERT_TRUE(stored);
    std::string& base = stored->groups.at("pinyin/freq").base;
    const std::size_t count = base.find("ma\t吗\t");
    ASSERT_NE(count, std::string::npos);
    char& digit = base[count + std::string("ma\t吗\t").size()];
    digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
    std::ofstream(state_file_of(w.device), std::ios::binary | std::ios::trunc) << learn_state_to_text(*stored);
  });
  device_round("the row's count is found changed against the rewritten base");
  device_round("quiet after it");
}

// The same with texts of the same length: only a new look at the file, not the sizes of the
// texts, tells that the prints kept of them no longer hold.
TEST_F(LearnMemoRounds, AStateFileRewrittenWithTextsOfTheSameLengthIsReadAsItIsNow) {
  quiet_rounds_then_a_rewritten_count();
}

// The same where the driver loads the state before each round instead of keeping it: the sight
// of the file its last round left must not stand for what the load read.
TEST_F(LearnMemoRounds, AStateLoadedAfterAnotherProgramRewroteItIsSeenAnew) {
  remembering.device.keep_state = false;
  quiet_rounds_then_a_rewritten_count();
}

// Counts the looks at the learning state file.
class StateFileLooks : public platform::FileSystem {
 public:
  platform::SysResult<struct stat> stat_at(int dir_fd, const std::string& name, bool follow) override {
    if (name.ends_with(kLearnStateFileName)) ++looks;
    return FileSystem::stat_at(dir_fd, name, follow);
  }
  int looks = 0;
};

// Between rounds the service notes the state it holds several times; the file is looked at only
// where nothing this process did can tell what it holds: once per step.
TEST_F(LearnMemoRounds, ARoundSkippedWholeLooksAtTheStateFileOncePerStep) {
  StateFileLooks disk;
  remembering.device.memo = LearnMemo(ahead, disk);
  one_row_each_and_first_round();
  const std::uint64_t skipped_before = quiet_until_one_is_skipped_whole("quiet until one is skipped whole");
  ASSERT_GT(remembering.device.memo.rounds_reused(), skipped_before);
  disk.looks = 0;
  device_round("skipped whole");
  EXPECT_EQ(remembering.device.memo.rounds_reused(), skipped_before + 2);
  EXPECT_EQ(disk.looks, 2) << "the recording's step and the round's";
}

TEST(LearnMemo, ATableStillAtItsBaseIsTrustedOnlyOnceItsTimesHaveSettled) {
  utils::testing::TempFolder folder;
  const auto table = folder.path() / "freq.table.yaml";
  std::ofstream(table) << "rows";
  platform::testing::ManualClock clock(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  LearnMemo memo(clock);
  LearnContext context;
  memo.begin(context);
  memo.remember_table_at_base("g", memo.look(table), "base", {"a warning"});
  EXPECT_EQ(memo.table_at_base("g", table, "base"), nullptr) << "written within the tick before the sight";

  clock.advance(std::chrono::seconds(3));
  memo.remember_table_at_base("g", memo.look(table), "base", {"a warning"});
  const auto* seen = memo.table_at_base("g", table, "base");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(*seen, std::vector<std::string>{"a warning"});
  EXPECT_EQ(memo.table_at_base("g", table, "another base"), nullptr);
  std::ofstream(table, std::ios::app) << "!";
  EXPECT_EQ(memo.table_at_base("g", table, "base"), nullptr) << "the table changed";

  memo.remember_table_at_base("g", memo.look(table), "base", {});
  LearnContext other;
  other.library = "another";
  memo.begin(other);
  EXPECT_EQ(memo.table_at_base("g", table, "base"), nullptr) << "another library starts empty";
}

// Stats of one file as the test sets them.
class StampedFile final : public platform::FileSystem {
 public:
  platform::SysResult<struct stat> stat_at(int, const std::string&, bool) override { return st; }
  struct stat st {};
};

struct timespec at_seconds(std::int64_t seconds, long nanos = 0) {
  return {seconds, nanos};
}

// A table is taken as unchanged only when its stat shows what it showed and its times had
// settled when that stat was taken: a write of the same size in the same tick, another file put
// in its place, or a modification time set back would otherwise pass for the table read.
TEST(LearnMemo, ATableIsTakenAsUnchangedOnlyByASettledStatOfTheSameFile) {
  constexpr std::int64_t kSeen = 1'700'000'000;
  struct Case {
    const char* name;
    std::int64_t written_before_look;  // seconds between the table's times and the first look
    std::function<void(struct stat&)> then;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"untouched and settled", 5, [](struct stat&) {}, true},
      {"untouched but written in the tick of the look", 1, [](struct stat&) {}, false},
      {"rewritten with the same size in that tick", 1,
       [](struct stat& st) {
         st.st_mtim.tv_nsec += 1;
         st.st_ctim.tv_nsec += 1;
       },
       false},
      {"another file of the same size and times", 5, [](struct stat& st) { st.st_ino += 1; }, false},
      {"its modification time set back after a write", 5, [](struct stat& st) { st.st_ctim = at_seconds(kSeen + 10); },
       false},
      {"another size", 5, [](struct stat& st) { st.st_size += 1; }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    StampedFile file;
    file.st.st_size = 100;
    file.st.st_ino = 7;
    file.st.st_mtim = at_seconds(kSeen - test.written_before_look);
    file.st.st_ctim = file.st.st_mtim;
    platform::testing::ManualClock clock(kSeen);
    LearnMemo memo(clock, file);
    memo.begin(LearnContext{});
    memo.remember_table_at_base("g", memo.look("freq.table.yaml"), "base", {});
    clock.advance(std::chrono::seconds(60));
    test.then(file.st);
    EXPECT_EQ(memo.table_at_base("g", "freq.table.yaml", "base") != nullptr, test.reused);
  }
}

}  // namespace
}  // namespace drel::sync

namespace drel::sync {
namespace {

// The recording asks which tables are there each round; the answer kept from the last look
// follows every change of the entry, a link's target included.
TEST(LearnMemo, ATablesPresenceFollowsEachChangeOfItsEntry) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& table, const fs::path& aside)> before;
    std::function<void(const fs::path& table, const fs::path& aside)> change;
    bool present_before;
  };
  auto write = [](const fs::path& path) { std::ofstream(path) << "rows"; };
  const std::vector<Case> cases = {
      {"made", [](const fs::path&, const fs::path&) {}, [&](const fs::path& t, const fs::path&) { write(t); }, false},
      {"removed", [&](const fs::path& t, const fs::path&) { write(t); },
       [](const fs::path& t, const fs::path&) { fs::remove(t); }, true},
      {"replaced by a folder", [&](const fs::path& t, const fs::path&) { write(t); },
       [](const fs::path& t, const fs::path&) {
         fs::remove(t);
         fs::create_directory(t);
       },
       true},
      {"a folder replaced by a table", [](const fs::path& t, const fs::path&) { fs::create_directory(t); },
       [&](const fs::path& t, const fs::path&) {
         fs::remove(t);
         write(t);
       },
       false},
      {"a link whose target goes",
       [&](const fs::path& t, const fs::path& aside) {
         write(aside);
         fs::create_symlink(aside, t);
       },
       [](const fs::path&, const fs::path& aside) { fs::remove(aside); }, true},
  };
  // The table's folder is found from the path's text; a path spelled otherwise gets it the long way.
  for (const std::string_view separator : {"/", "//"}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(test.name) + ", separator " + std::string(separator));
      utils::testing::TempFolder folder;
      LearnContext context;
      context.userdata_dir = folder.path() / "user";
      context.state_dir = folder.path() / "state";
      fs::create_directories(context.userdata_dir / "data" / "pinyin");
      const fs::path pinyin = context.userdata_dir / "data" / "pinyin";
      const LearnGroup group{"pinyin/freq", LearnKind::Freq,
                             pinyin.string() + std::string(separator) + "freq.table.yaml"};
      test.before(group.path, folder.path() / "aside");
      // A clock far ahead trusts every sight.
      platform::testing::ManualClock ahead;
      ahead.advance(std::chrono::hours(24 * 365 * 80));
      LearnMemo memo(ahead);
      for (const char* step : {"first look", "kept"}) {
        memo.begin(context);
        EXPECT_EQ(memo.table_present(group), test.present_before) << step;
      }
      test.change(group.path, folder.path() / "aside");
      memo.begin(context);
      EXPECT_EQ(memo.table_present(group), !test.present_before);
    }
  }
}

// The memo's entries belong to one library, device, user folder and state folder: a step under
// any other starts empty.
TEST(LearnMemo, EntriesAreKeptOnlyUnderTheSameLibraryDeviceAndFolders) {
  utils::testing::TempFolder folder;
  const auto table = folder.path() / "freq.table.yaml";
  std::ofstream(table) << "rows";
  LearnContext bound;
  bound.library = "webdav\nhttp://store\nCHECK";
  bound.device_id = "pc-1";
  bound.userdata_dir = folder.path() / "user";
  bound.state_dir = folder.path() / "state";
  struct Case {
    const char* name;
    std::function<void(LearnContext&)> change;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"the same", [](LearnContext&) {}, true},
      {"the same with other switches", [](LearnContext& c) { c.content.stats = !c.content.stats; }, true},
      {"another library", [](LearnContext& c) { c.library += "2"; }, false},
      {"a library cut short", [](LearnContext& c) { c.library.pop_back(); }, false},
      {"another device", [](LearnContext& c) { c.device_id = "pc-2"; }, false},
      {"a character moved from the device to the library",
       [](LearnContext& c) {
         c.library += "p";
         c.device_id = "c-1";
       },
       false},
      {"another user folder", [](LearnContext& c) { c.userdata_dir += "2"; }, false},
      {"another state folder", [](LearnContext& c) { c.state_dir += "2"; }, false},
      {"a state folder cut short",
       [](LearnContext& c) {
         std::string text = c.state_dir.native();
         text.pop_back();
         c.state_dir = text;
       },
       false},
      {"the state folder spelled with a separator more", [](LearnContext& c) { c.state_dir += "/"; }, false},
  };
  platform::testing::ManualClock ahead;
  ahead.advance(std::chrono::hours(24 * 365 * 80));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    LearnMemo memo(ahead);
    memo.begin(bound);
    memo.remember_table_at_base("g", memo.look(table), "base", {});
    LearnContext next = bound;
    test.change(next);
    memo.begin(next);
    EXPECT_EQ(memo.table_at_base("g", table, "base") != nullptr, test.kept);
  }
}

}  // namespace
}  // namespace drel::sync
