/*
 * Checks how learning tables are rebuilt from the own contribution and peers' mirrors, and how a
 * rewrite left pending is settled. Tests put tables, mirror files and group states in place as
 * needed, make the call, then compare the count of written tables, the file text, the in-memory
 * state and sometimes state.json. A test that wants a peer's rows both writes the mirror file and
 * names its generation in device.state.peer_seen. The fixture gathers warnings and stderr lines,
 * so messages can be checked as well.
 */
#include "drel-sync/learn/materialize.h"

#include <gtest/gtest.h>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/testing/learn_device.h"

namespace drel::sync {
namespace {

using testing::freq_table;
using testing::LearnDevice;

// One device "pc-a" with its learning folder, built anew for each test. Since state, warnings and
// log live here, a test that loops over cases has to reset whatever could carry over from one case
// to the next.
class Materialize : public ::testing::Test {
 protected:
  // dir is computed from device.context, so device must stay declared before dir: members are
  // initialised in declaration order, whatever this list says.
  Materialize() : device("pc-a"), dir(learn_state_dir(device.context.state_dir, device.context.library)) {
    utils::set_stderr_sink_for_tests([this](std::string_view line) { log += line; });
  }
  // The sink's lambda captures this fixture, so it has to be removed before the fixture goes; a
  // later log line would otherwise append to a destroyed string.
  ~Materialize() override { utils::set_stderr_sink_for_tests({}); }

  // The lookup result is dereferenced unchecked, so the name must be one that group_table_file
  // knows.
  LearnGroup group(std::string name) const {
    auto table = group_table_file(name);
    return LearnGroup{name, table->kind, device.table_path(name)};
  }
  // Passes neither memo nor left_unsaved, so every run rebuilds its groups in full and saves the
  // state itself. Warnings add up over the runs of one test.
  std::expected<std::uint64_t, std::string> run(std::vector<LearnGroup> groups) {
    return materialize_groups(device.context, device.state, dir, warnings, groups);
  }
  // Writes the base lane of pinyin/freq only, whatever group a test runs. The generation selects
  // the folder, which is how two generations of one peer can lie side by side.
  void write_mirror(const std::string& peer, std::uint64_t gen, const std::string& text) const {
    auto path = peer_mirror_dir(dir, peer, gen) / "pinyin" / "freq.base";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  LearnDevice device;
  std::filesystem::path dir;
  std::vector<std::string> warnings;
  std::string log;
};

// The text of a contribution with the single row ta/他 under a default stamp. With a count of 4 the
// table row reads back as "4|1": the count, then the "1" held as the row's other value.
std::string freq_contribution(std::uint64_t count) {
  Contribution c = empty_contribution(LearnKind::Freq);
  c.upserts[{"ta", "他"}] = Upsert{"ta", "他", Stamp{}, {"1"}, count};
  return format_contribution(c);
}

// An empty group list must not even leave a saved state behind.
TEST_F(Materialize, NoGroupsWritesNothingAtAll) {
  auto written = run({});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

// The group still gets its entry in the state, with an empty base that stands for the missing
// table.
TEST_F(Materialize, AMissingTableWithNothingToHoldStaysMissing) {
  auto written = run({group("pinyin/freq")});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  EXPECT_FALSE(std::filesystem::exists(device.table_path("pinyin/freq")));
  ASSERT_TRUE(device.state.groups.contains("pinyin/freq"));
  EXPECT_EQ(device.state.groups["pinyin/freq"].base, "");
}

// Base must equal the file's text byte for byte, token included; a base without the mark would
// differ from the table although nobody edited it. No pending record is left once the write has
// been committed.
TEST_F(Materialize, AMissingTableGetsANewHeadCarryingTheToken) {
  write_mirror("pc-b", 1, freq_contribution(4));
  device.state.peer_seen["pc-b"] = 1;
  auto written = run({group("pinyin/freq")});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 1u);
  const std::string text = device.table_text("pinyin/freq");
  EXPECT_EQ(device.rows("pinyin/freq"), (std::map<std::string, std::string>{{"ta\t他", "4|1"}}));
  EXPECT_TRUE(table_sync_mark(text).has_value());
  EXPECT_FALSE(device.state.pending);
  EXPECT_EQ(device.state.groups["pinyin/freq"].base, text);
  EXPECT_EQ(device.state.groups["pinyin/freq"].peer_seen, (std::map<std::string, std::uint64_t>{{"pc-b", 1}}));
}

// The stored contribution and the table both hold ta/他 with a count of 4, so the rebuilt rows
// equal those on disk. A fresh token alone is no reason to write: the file keeps its former sync
// value and the result is 0.
TEST_F(Materialize, EqualRowsUnderAnOldSyncValueAreNotRewritten) {
  auto table = parse_learn_table(LearnKind::Freq, freq_table({{"ta 他", 4}}));
  const std::string text = format_learn_table(*table, table->rows, LearnKind::Freq, "pinyin/freq", "0000000000000000");
  device.write_table("pinyin/freq", text);
  device.state.groups["pinyin/freq"] = GroupState{freq_contribution(4), text, "", 0, {}};
  auto written = run({group("pinyin/freq")});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(device.table_text("pinyin/freq"), text);
}

// A table at its base whose rebuild changes nothing of the own contribution keeps its stored
// text; one whose entries a newer version or age drops, or whose text is not as written here,
// is stored as the contribution it then is.
TEST_F(Materialize, AnOwnContributionAtItsTableBaseKeepsOnlyTheEntriesThatStand) {
  const RowKey ta{"ta", "他"};
  Contribution own = empty_contribution(LearnKind::Freq);
  own.upserts[ta] = Upsert{"ta", "他", Stamp{1'699'999'000'000, "pc-a"}, {"1"}, 4};
  Contribution with_removal = own;
  // The removal's stamp of 1'000 lies far before the row's 1'699'999'000'000, which makes it the
  // entry dropped for its age while the upsert stays.
  with_removal.removals[{"ma", "吗"}] = Removal{"ma", "吗", Stamp{1'000, "pc-a"}};
  Contribution newer = empty_contribution(LearnKind::Freq);
  // Stamped 500'000 later than the own entry for the same row, so the peer's version wins: the
  // table shows 9 instead of 4 and the own contribution ends up empty.
  newer.upserts[ta] = Upsert{"ta", "他", Stamp{1'699'999'500'000, "pc-b"}, {"1"}, 9};
  std::string crlf = format_contribution(own);
  // Inserting at the newline's position pushes it to at + 1, so the search resumes at at + 2.
  // Resuming any earlier would find the same newline again and never end.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  struct Case {
    const char* name;
    std::string stored;
    std::optional<Contribution> peer;
    std::string expected;  // the contribution text the rebuild leaves
    std::uint64_t count;   // of the row in the table
  };
  const Case cases[] = {
      {"every entry stands", format_contribution(own), std::nullopt, format_contribution(own), 4},
      {"not as written here", crlf, std::nullopt, format_contribution(own), 4},
      {"a newer version", format_contribution(own), newer, format_contribution(empty_contribution(LearnKind::Freq)), 9},
      {"an old removal", format_contribution(with_removal), std::nullopt, format_contribution(own), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mirror and state.json of the previous case lie under dir. Without this and the fresh
    // LearnState, a case could start from what the one before it left.
    std::filesystem::remove_all(dir);
    device.state = LearnState{};
    const std::string table = freq_table({{"ta 他", 4}});
    device.write_table("pinyin/freq", table);
    device.state.groups["pinyin/freq"] = GroupState{c.stored, table, "", 0, {}};
    if (c.peer) {
      write_mirror("pc-b", 1, format_contribution(*c.peer));
      device.state.peer_seen["pc-b"] = 1;
    }
    auto written = run({group("pinyin/freq")});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(device.state.groups["pinyin/freq"].contrib, c.expected);
    EXPECT_EQ(device.rows("pinyin/freq"),
              (std::map<std::string, std::string>{{"ta\t他", std::to_string(c.count) + "|1"}}));
  }
}

// The state names generation 4 as the newest seen, but its file does not parse, while the group
// last used 3. The rebuild takes the rows of 3 and warns once instead of failing.
TEST_F(Materialize, AnUnreadableNewestMirrorFallsBackToTheOneUsedLastTime) {
  write_mirror("pc-b", 3, freq_contribution(4));
  write_mirror("pc-b", 4, "broken");
  device.state.peer_seen["pc-b"] = 4;
  device.state.groups["pinyin/freq"].peer_seen["pc-b"] = 3;
  auto written = run({group("pinyin/freq")});
  ASSERT_TRUE(written) << written.error();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("设备 pc-b 的 pinyin/freq.base 不可用: ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("；本组沿用该设备上次的镜像")) << warnings[0];
  // The group goes on recording 3, the generation its rows really came from, although
  // device.state.peer_seen says 4.
  EXPECT_EQ(device.state.groups["pinyin/freq"].peer_seen, (std::map<std::string, std::uint64_t>{{"pc-b", 3}}));
  EXPECT_EQ(device.rows("pinyin/freq"), (std::map<std::string, std::string>{{"ta\t他", "4|1"}}));
}

TEST_F(Materialize, BrokenOwnStateFailsTheCallBeforeAnythingIsWritten) {
  device.write_table("pinyin/freq", freq_table({{"ta 他", 4}}));
  const std::string at_base = freq_table({{"ta 他", 4}});
  // In turn: an unparsable contribution with an empty base, an unparsable base with an empty
  // contribution, and an unparsable contribution whose base equals the table on disk. The last
  // shows that an unedited table does not spare the contribution from being checked.
  for (GroupState broken : {GroupState{"nonsense", "", "", 0, {}}, GroupState{"", "no head", "", 0, {}},
                            GroupState{"nonsense", at_base, "", 0, {}}}) {
    device.state.groups["pinyin/freq"] = broken;
    auto written = run({group("pinyin/freq")});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(broken.contrib.empty() ? "基线损坏: " : "本机贡献损坏: "))
        << written.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
  }
}

// Three groups are pending under one token and each is settled by itself: pinyin/freq carries the
// token, wubi/freq holds exactly the pending base text, and the empty pinyin/assoc matches in
// neither way, so it keeps its previous state.
TEST_F(Materialize, APendingRewriteCommitsOnlyTheTablesItReached) {
  const std::string token = "0123456789abcdef";
  // The head needs its "drel:" mapping for the token to have a place when the table is formatted
  // below.
  const std::string marked_head = "---\ncolumns: [code, text, count, last_used]\ndrel:\n  kind: freq\n...\n";
  auto table = parse_learn_table(LearnKind::Freq, marked_head + "ta\t他\t4\t1\n");
  device.write_table("pinyin/freq", format_learn_table(*table, table->rows, LearnKind::Freq, "pinyin/freq", token));
  // A head without a "drel:" mapping cannot carry the token; its exact text tells instead.
  const std::string unmarked = freq_table({{"ta 他", 4}});
  device.write_table("wubi/freq", unmarked);
  device.write_table("pinyin/assoc", "");
  // The differing bases "old" and "new" tell afterwards which of the two states a group ended
  // with.
  const GroupState before{"", "old", "", 0, {}};
  const GroupState next{"", "new", "", 0, {}};
  const GroupState next_unmarked{"", unmarked, "", 0, {}};
  device.state.library = device.context.library;
  device.state.groups = {{"pinyin/assoc", before}, {"pinyin/freq", before}, {"wubi/freq", before}};
  device.state.pending = Pending{token, {{"pinyin/assoc", next}, {"pinyin/freq", next}, {"wubi/freq", next_unmarked}}};
  ASSERT_TRUE(resolve_pending_materialization(device.context, device.state));
  EXPECT_FALSE(device.state.pending);
  EXPECT_EQ(device.state.groups["pinyin/freq"], next);
  EXPECT_EQ(device.state.groups["wubi/freq"], next_unmarked);
  EXPECT_EQ(device.state.groups["pinyin/assoc"], before);
  EXPECT_NE(log.find("上次物化未写成，沿用已提交状态: pinyin/assoc\n"), std::string::npos) << log;
  // Reading the state back from disk shows that the outcome was saved and not just changed in
  // memory.
  auto saved = load_own_learn_state(device.context);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, device.state);
}

}  // namespace
}  // namespace drel::sync
