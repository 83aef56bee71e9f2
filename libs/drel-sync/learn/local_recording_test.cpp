/*
 * Checks how local table edits become this device's own contribution and the table's new base.
 * Each test writes table text into a fake device, lets the recording run, then looks at the
 * group's stored contribution and base, at the warnings or at the state file itself. The first two
 * go through whole sync rounds to get a realistic base and mirror; the last plants base and
 * contribution text by hand, and compares the result with a plain whole-table computation.
 */
#include "drel-sync/learn/local_recording.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-sync/learn/testing/learn_device.h"
#include "drel-utils/path_segments.h"

namespace drel::sync {
namespace {

using testing::freq_table;
using testing::LearnDevice;

// The state file's identity: every save puts a new file in place.
ino_t state_file_inode(const LearnDevice& device) {
  // Zero stands for a file that can't be read, so a caller has to rule it out before comparing two
  // results.
  const auto path = learn_state_dir(device.context.state_dir, device.context.library) / kLearnStateFileName;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LocalRecording, AnUntouchedTableCostsNoSaveAndTheNextEditIsStillRecorded) {
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  test::MemoryBackend store;
  LearnDevice device("pc-a");
  device.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  ASSERT_TRUE(device.round(store));
  const ino_t after_round = state_file_inode(device);
  ASSERT_NE(after_round, 0u);

  // The table still equals its stored base, so no group counts as changed and the save is skipped:
  // the inode stays.
  ASSERT_TRUE(device.prepare(store));
  EXPECT_EQ(state_file_inode(device), after_round);

  device.write_table("pinyin/freq", freq_table({{"ni 你", 5}}));
  ASSERT_TRUE(device.prepare(store));
  EXPECT_NE(state_file_inode(device), after_round);
  auto own = parse_contribution(LearnKind::Freq, device.state.groups.at("pinyin/freq").contrib);
  ASSERT_TRUE(own);
  // With no peers the whole count is this device's own: 3 from the round, plus the 2 added since.
  EXPECT_EQ(own->upserts.at(RowKey{"ni", "你"}).count, 5u);
  EXPECT_EQ(device.state.groups.at("pinyin/freq").base, device.table_text("pinyin/freq"));
  utils::set_stderr_sink_for_tests({});
}

// A mirror damaged on disk holds the group's edits back with a warning; they are recorded once
// the mirror is whole again.
TEST(LocalRecording, AnUnusableMirrorWarnsAndKeepsTheEditForLater) {
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  test::MemoryBackend store;
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  ASSERT_TRUE(a.round(store));
  ASSERT_TRUE(b.round(store));
  // The mirror's directory depends on the generation last merged, the one the recording reads back
  // through peer_seen.
  const auto mirror = utils::join_relative_path(
      peer_mirror_dir(learn_state_dir(b.context.state_dir, b.context.library), "pc-a", b.state.peer_seen.at("pc-a")),
      "pinyin/freq.base");
  const std::string whole = utils::testing::read_text(mirror);
  // The header stays valid and only the row is cut short, so the mirror exists but does not parse.
  std::ofstream(mirror, std::ios::binary | std::ios::trunc) << "#drel-learn 1 freq epoch=0\n+\tbroken\n";
  b.write_table("pinyin/freq", freq_table({{"ni 你", 4}}));

  // Without a memo every call reads the mirrors from disk again, so both the damage and the later
  // repair are noticed. An unusable mirror gives a warning, not an error.
  auto recorded = record_local_learn_edits(b.context, b.core, b.state);
  ASSERT_TRUE(recorded) << recorded.error();
  ASSERT_EQ(recorded->warnings.size(), 1u);
  EXPECT_TRUE(
      recorded->warnings[0].starts_with("pinyin/freq 的镜像不可用，本轮跳过: 设备 pc-a 的 pinyin/freq.base 不可用: "))
      << recorded->warnings[0];
  // The old base must stay: the edit is found only as a difference from it, and taking the table
  // as base now would lose it.
  EXPECT_NE(b.state.groups.at("pinyin/freq").base, b.table_text("pinyin/freq"));

  std::ofstream(mirror, std::ios::binary | std::ios::trunc) << whole;
  recorded = record_local_learn_edits(b.context, b.core, b.state);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_TRUE(recorded->warnings.empty());
  auto own = parse_contribution(LearnKind::Freq, b.state.groups.at("pinyin/freq").contrib);
  ASSERT_TRUE(own);
  // The table went from the merged 3, all of it from pc-a, to 4, so this device's own share is 1.
  EXPECT_EQ(own->upserts.at(RowKey{"ni", "你"}).count, 1u);
  utils::set_stderr_sink_for_tests({});
}

// Whatever the texts hold (rows out of order or written twice, a contribution not written here,
// an emptied table), the recording gives what recording the whole parsed table against its whole
// parsed base gives, with and without the memo.
TEST(LocalRecording, EditsRecordTheSameAsTheWholeTablesWouldGive) {
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  const std::string head(testing::kFreqHead);
  const std::string ordered = head + "a\t阿\t1\t0\nb\t波\t2\t0\nc\t次\t3\t0\n";
  const std::string contrib =
      "#drel-learn 1 freq epoch=0\n+\ta\t阿\t5:pc-a\t1\t0\n+\tb\t波\t5:pc-a\t2\t0\n-\td\t的\t4:pc-a\n";
  const std::string crlf_contrib = "#drel-learn 1 freq epoch=0\r\n+\ta\t阿\t5:pc-a\t1\t0\r\n+\tb\t波\t5:pc-a\t2\t0\r\n";
  // Row a comes after b and twice, with stamps 5 and 3.
  const std::string unordered_contrib =
      "#drel-learn 1 freq epoch=0\n+\tb\t波\t5:pc-a\t2\t0\n+\ta\t阿\t5:pc-a\t1\t0\n+\ta\t阿\t3:pc-a\t7\t0\n";
  struct Case {
    std::string name, base, contrib, table;
  };
  // The cases lead to different paths: a single raised count is found by walking both texts, a
  // repeated or misplaced table row makes the table be parsed, and an out-of-order base or an
  // emptied table makes the base be parsed whole too.
  const Case cases[] = {
      {"one count up", ordered, contrib, head + "a\t阿\t1\t0\nb\t波\t4\t0\nc\t次\t3\t0\n"},
      {"count down, added, removed", ordered, contrib, head + "a\t阿\t1\t0\nb\t波\t1\t0\nd\t的\t1\t0\n"},
      {"no contribution yet", ordered, "", head + "a\t阿\t9\t0\nb\t波\t2\t0\nc\t次\t3\t0\n"},
      {"contribution with CR LF", ordered, crlf_contrib, head + "a\t阿\t2\t0\nb\t波\t2\t0\nc\t次\t3\t0\n"},
      {"contribution out of order", ordered, unordered_contrib, head + "a\t阿\t2\t0\nb\t波\t2\t0\nc\t次\t3\t0\n"},
      {"table row written twice", ordered, contrib, head + "a\t阿\t1\t0\nb\t波\t5\t0\nb\t波\t9\t0\n"},
      {"table out of order", ordered, contrib, head + "c\t次\t3\t0\na\t阿\t6\t0\nb\t波\t2\t0\n"},
      {"base out of order", head + "b\t波\t2\t0\na\t阿\t1\t0\n", contrib, head + "a\t阿\t3\t0\nb\t波\t2\t0\n"},
      {"table emptied", ordered, contrib, head},
      {"key spaces and CR LF table", ordered, contrib, head + "a \t阿\t1\t0\r\nb\t波\t3\t0\r\nc\t次\t3\t0\r\n"},
  };
  for (const Case& c : cases) {
    for (const bool with_memo : {false, true}) {
      SCOPED_TRACE(c.name + (with_memo ? " (memo)" : ""));
      LearnDevice device("pc-a");
      device.write_table("pinyin/freq", c.table);
      // Planted without peer_seen, so no mirrors are read; this matches the empty peer list given
      // to the expected recording.
      GroupState& group = device.state.groups["pinyin/freq"];
      group.base = c.base;
      group.contrib = c.contrib;

      Contribution want = empty_contribution(LearnKind::Freq);
      if (!c.contrib.empty()) want = *parse_contribution(LearnKind::Freq, c.contrib);
      const auto now = parse_learn_table(LearnKind::Freq, c.table);
      const auto was = parse_learn_table(LearnKind::Freq, c.base);
      ASSERT_TRUE(now && was);
      // Uses the same clock and device id as the recording, since stamps are part of the compared
      // text.
      record_table_changes(want, *now, *was, stamp_floor_from_seconds(device.context.now), "pc-a", {});

      auto recorded =
          record_local_learn_edits(device.context, device.core, device.state, with_memo ? &device.memo : nullptr);
      ASSERT_TRUE(recorded) << recorded.error();
      EXPECT_TRUE(recorded->warnings.empty());
      // Compared as text: rows replaced in place must give the very bytes that formatting the
      // whole contribution gives.
      EXPECT_EQ(device.state.groups.at("pinyin/freq").contrib, format_contribution(want));
      EXPECT_EQ(device.state.groups.at("pinyin/freq").base, c.table);
    }
  }
  utils::set_stderr_sink_for_tests({});
}

}  // namespace
}  // namespace drel::sync
