/*
 * Checks how edits of a table become upserts, removals or a moved epoch, comparing each result
 * with exact stamps and counts. In most cases a base and a current table go through record
 * together with a floor and other devices' contributions, and the contribution edited in place is
 * then inspected. Where a case calls record twice, the second call builds on what the first left
 * in it. The later cases check the latest and stale stamps, hold the walk over a base's text
 * against the parsed base, and combine a base with a delta.
 */
#include "drel-sync/learn/row_changes.h"

#include <random>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Record passes this as the device, so a fresh stamp reads {generation, "pc-1"}, while a stamp
// taken over from another device keeps that device's name.
constexpr std::string_view kDevice = "pc-1";

// The text is derived from the code, so row() can rebuild a row's map key from the code alone. A
// code listed twice keeps its last entry.
LearnTable freq_table(std::initializer_list<std::tuple<std::string, std::uint64_t, std::string>> rows) {
  LearnTable table = empty_learn_table(LearnKind::Freq);
  for (const auto& [code, count, last_used] : rows) {
    table.rows[normalize_row_key(LearnKind::Freq, code, "词" + code)] = TableRow{code, "词" + code, count, {last_used}};
  }
  return table;
}

// Must use the same text as freq_table, or lookups in the recorded entries miss.
RowKey row(const std::string& code) { return normalize_row_key(LearnKind::Freq, code, "词" + code); }

void record(Contribution& own, const LearnTable& current, const LearnTable& base, std::uint64_t floor,
            std::vector<ContributionView> others = {}) {
  record_table_changes(own, current, base, floor, kDevice, others);
}

TEST(RowChanges, EmptiedTableBelowTheWipeThresholdRecordsRemovals) {
  LearnTable base = empty_learn_table(LearnKind::Freq);
  // Nineteen rows is one under kWipeThreshold, so the emptied table counts as nineteen single
  // deletions.
  for (int i = 0; i < 19; ++i)
    base.rows[row("r" + std::to_string(i))] = TableRow{"r" + std::to_string(i), "x", 1, {"0"}};
  Contribution own = empty_contribution(LearnKind::Freq);
  record(own, empty_learn_table(LearnKind::Freq), base, 1000);
  EXPECT_EQ(own.removals.size(), 19u);
  // The epoch enters the latest stamp of every row, so moving it here would also hide rows other
  // than these nineteen.
  EXPECT_EQ(own.epoch, Stamp{});
  // No stamp exists yet, so the fresh generation is the floor itself, 1000.
  for (const auto& [id, removal] : own.removals) EXPECT_EQ(removal.stamp, (Stamp{1000, "pc-1"}));
}

TEST(RowChanges, WipedTableMovesTheEpochPastEveryStamp) {
  LearnTable base = empty_learn_table(LearnKind::Freq);
  // Twenty is the smallest base that counts as wiped when emptied.
  for (int i = 0; i < 20; ++i)
    base.rows[row("r" + std::to_string(i))] = TableRow{"r" + std::to_string(i), "x", 1, {"0"}};
  Contribution own = empty_contribution(LearnKind::Freq);
  own.upserts[row("a")] = Upsert{"a", "词a", {50, "pc-1"}, {"1"}, 3};
  Contribution peer = empty_contribution(LearnKind::Freq);
  // Row b is not in the base, yet its stamp counts: the epoch has to pass the newest generation
  // seen in any entry, so 7000 + 1 = 7001 wins over the floor of 1000.
  peer.removals[row("b")] = Removal{"b", "词b", {7000, "pc-2"}};
  record(own, empty_learn_table(LearnKind::Freq), base, 1000, {peer});
  EXPECT_EQ(own.epoch, (Stamp{7001, "pc-1"}));
  // An own entry stamped 50 lies below the epoch of 7001 and could no longer show its row, so the
  // wipe leaves none behind.
  EXPECT_TRUE(own.upserts.empty());
  EXPECT_TRUE(own.removals.empty());
}

TEST(RowChanges, NewRowCarriesTheLatestStampAndFullCount) {
  Contribution own = empty_contribution(LearnKind::Freq);
  // A row missing from the base joins under its latest stamp, here the default one, and not under
  // the floor. Devices that add the same row thus share a stamp, and merging adds their counts.
  record(own, freq_table({{"ni", 4, "9"}}), empty_learn_table(LearnKind::Freq), 1000);
  ASSERT_EQ(own.upserts.size(), 1u);
  EXPECT_EQ(own.upserts.at(row("ni")), (Upsert{"ni", "词ni", Stamp{}, {"9"}, 4}));
}

TEST(RowChanges, IncrementsAccumulateUnderOneStamp) {
  Contribution own = empty_contribution(LearnKind::Freq);
  Contribution peer = empty_contribution(LearnKind::Freq);
  peer.upserts[row("ni")] = Upsert{"ni", "词ni", {40, "pc-2"}, {"1"}, 5};
  // Only the increase is recorded, 8 - 5 = 3, under the peer's stamp. The merge then gives 5 + 3 =
  // 8; recording 8 would count the peer's 5 twice.
  record(own, freq_table({{"ni", 8, "1"}}), freq_table({{"ni", 5, "1"}}), 1000, {peer});
  EXPECT_EQ(own.upserts.at(row("ni")), (Upsert{"ni", "词ni", {40, "pc-2"}, {"1"}, 3}));
  // A further 10 - 8 = 2 makes the own count 5. The floor of 9999 plays no part: a fresh stamp
  // would outdate the peer's 5 and lose it from the sum.
  record(own, freq_table({{"ni", 10, "1"}}), freq_table({{"ni", 8, "1"}}), 9999, {peer});
  EXPECT_EQ(own.upserts.at(row("ni")).count, 5u);
  EXPECT_EQ(own.upserts.at(row("ni")).stamp, (Stamp{40, "pc-2"}));
}

// Counts under one stamp only add up, so a decrease cannot be recorded as a difference. The row is
// replaced instead, by a removal and an upsert sharing a stamp newer than the peer's.
TEST(RowChanges, LowerCountReplacesTheRowWithAFreshStamp) {
  // The fresh generation is the larger of the floor and the latest generation plus one: 5001
  // against 1000 gives 5001, 11 against 1000 gives 1000.
  for (auto [latest_gen, expected_gen] : {std::pair<std::uint64_t, std::uint64_t>{5000, 5001}, {10, 1000}}) {
    Contribution own = empty_contribution(LearnKind::Freq);
    Contribution peer = empty_contribution(LearnKind::Freq);
    peer.upserts[row("ni")] = Upsert{"ni", "词ni", {latest_gen, "pc-2"}, {"1"}, 8};
    record(own, freq_table({{"ni", 6, "1"}}), freq_table({{"ni", 8, "1"}}), 1000, {peer});
    const Stamp fresh{expected_gen, "pc-1"};
    EXPECT_EQ(own.removals.at(row("ni")).stamp, fresh);
    // The count is the full 6, since the peer's 8 under the older stamp no longer takes part.
    EXPECT_EQ(own.upserts.at(row("ni")), (Upsert{"ni", "词ni", fresh, {"1"}, 6}));
  }
}

TEST(RowChanges, TempWeightDropReplacesTheRow) {
  // The count stays 3, so the fall of the weight from 5 to 2 is what forces the replacement.
  auto temp = [](std::string weight) {
    LearnTable t = empty_learn_table(LearnKind::Temp);
    t.rows[RowKey{"ni", "你"}] = TableRow{"ni", "你", 3, {weight, "100"}};
    return t;
  };
  Contribution own = empty_contribution(LearnKind::Temp);
  record_table_changes(own, temp("2"), temp("5"), 1000, kDevice, {});
  EXPECT_EQ(own.removals.size(), 1u);
  EXPECT_EQ(own.upserts.at(RowKey{"ni", "你"}).stamp, (Stamp{1000, "pc-1"}));
}

TEST(RowChanges, LastUsedKeepsTheLargerNumber) {
  // As text "90" sorts after "120", so the first pair passes only if the values are compared as
  // numbers.
  for (auto [now, expected] : {std::pair<std::string, std::string>{"90", "120"}, {"130", "130"}, {"120", "120"}}) {
    Contribution own = empty_contribution(LearnKind::Freq);
    own.upserts[row("ni")] = Upsert{"ni", "词ni", {1, "pc-1"}, {"120"}, 2};
    record(own, freq_table({{"ni", 5, now}}), freq_table({{"ni", 5, "100"}}), 1000);
    // The table's count is 5 before and after, so nothing is added to the own 2.
    EXPECT_EQ(own.upserts.at(row("ni")).count, 2u);
    EXPECT_EQ(own.upserts.at(row("ni")).extras, std::vector<std::string>{expected}) << now;
  }
}

TEST(RowChanges, DeletedRowDropsTheOwnUpsertAndRecordsARemoval) {
  Contribution own = empty_contribution(LearnKind::Freq);
  own.upserts[row("ni")] = Upsert{"ni", "词ni", {1, "pc-1"}, {"1"}, 2};
  record(own, freq_table({{"a", 1, "1"}}), freq_table({{"a", 1, "1"}, {"ni", 2, "1"}}), 1000);
  EXPECT_FALSE(own.upserts.contains(row("ni")));
  // The upsert's generation plus one is only 2, so the floor of 1000 decides.
  EXPECT_EQ(own.removals.at(row("ni")).stamp, (Stamp{1000, "pc-1"}));
  EXPECT_FALSE(own.upserts.contains(row("a")));  // unchanged: nothing recorded
}

TEST(RowChanges, CountsAndGenerationsSaturate) {
  constexpr std::uint64_t kMax = 18446744073709551615ull;
  Contribution own = empty_contribution(LearnKind::Freq);
  own.upserts[row("ni")] = Upsert{"ni", "词ni", {kMax, "pc-9"}, {"1"}, kMax - 1};
  // Adding 9 - 4 = 5 to kMax - 1 would wrap round to 3.
  record(own, freq_table({{"ni", 9, "1"}}), freq_table({{"ni", 4, "1"}}), 1000);
  EXPECT_EQ(own.upserts.at(row("ni")).count, kMax);
  record(own, freq_table({{"ni", 1, "1"}}), freq_table({{"ni", 9, "1"}}), 1000);
  // The latest generation is already kMax; one more would wrap to 0 and sort below the stamps it
  // has to follow.
  EXPECT_EQ(own.removals.at(row("ni")).stamp, (Stamp{kMax, "pc-1"}));
  // A tenth of the range times 1000 does not fit in 64 bits.
  EXPECT_EQ(stamp_floor_from_seconds(kMax / 10), kMax);
}

TEST(RowChanges, LatestAndStaleRows) {
  Contribution a = empty_contribution(LearnKind::Freq);
  a.upserts[row("x")] = Upsert{"x", "词x", {5, "a"}, {"1"}, 1};
  a.upserts[row("y")] = Upsert{"y", "词y", {9, "a"}, {"1"}, 1};
  Contribution b = empty_contribution(LearnKind::Freq);
  b.removals[row("x")] = Removal{"x", "词x", {6, "b"}};
  b.epoch = Stamp{2, "b"};
  std::vector<ContributionView> list = {a, b};
  std::vector<ContributionView> reversed = {b, a};
  EXPECT_EQ(latest_row_stamp(row("x"), list), (Stamp{6, "b"}));
  EXPECT_EQ(latest_row_stamp(row("x"), reversed), (Stamp{6, "b"}));
  // No entry names z, so the newest epoch is its latest stamp.
  EXPECT_EQ(latest_row_stamp(row("z"), list), (Stamp{2, "b"}));
  // Row x at 5 is older than the removal at 6; y at 9 carries its own latest stamp and is not
  // stale.
  EXPECT_EQ(stale_row_keys(a, list), std::vector<RowKey>{row("x")});
}

// The base walked from its text records exactly what the parsed base records: random tables,
// edits and other devices' entries.
TEST(RowChanges, ABaseReadFromItsTextRecordsWhatTheParsedBaseRecords) {
  // The fixed seed repeats the same rounds on every run, and the trace names the round that
  // failed.
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint64_t>(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    LearnTable base = empty_learn_table(LearnKind::Freq);
    LearnTable current = empty_learn_table(LearnKind::Freq);
    Contribution own = empty_contribution(LearnKind::Freq);
    Contribution other = empty_contribution(LearnKind::Freq);
    for (int i = 0; i < 12; ++i) {
      // Six letters and four digits give few codes, so the twelve draws often repeat one; the
      // optional space varies the written form.
      const std::string code =
          std::string(1, static_cast<char>('a' + pick(6))) + (pick(2) == 0 ? " " : "") + std::to_string(pick(4));
      const TableRow made{code, "词" + code, 1 + pick(5), {std::to_string(pick(3))}};
      const RowKey id = normalize_row_key(LearnKind::Freq, made.key, made.text);
      // Base and current take the row independently, which yields added, deleted, edited and
      // unchanged rows. try_emplace keeps the first row drawn for an id.
      if (pick(4) != 0) base.rows.try_emplace(id, made);
      TableRow edited = made;
      if (pick(3) == 0) edited.count = 1 + pick(5);
      if (pick(3) == 0) edited.extras = {std::to_string(pick(3))};
      if (pick(5) != 0) current.rows.try_emplace(id, edited);
      // Generations 1 to 4 are drawn for both devices, so older, equal and newer stamps all meet.
      if (pick(3) == 0) own.upserts[id] = Upsert{made.key, made.text, {1 + pick(4), "pc-1"}, {"0"}, 1 + pick(3)};
      if (pick(3) == 0) other.upserts[id] = Upsert{made.key, made.text, {1 + pick(4), "pc-2"}, {"0"}, 1};
      if (pick(5) == 0) other.removals[id] = Removal{made.key, made.text, {1 + pick(4), "pc-2"}};
    }
    if (current.rows.empty()) continue;
    const std::string base_text = format_learn_table(base, base.rows, LearnKind::Freq, "g/freq", std::nullopt);
    // Recording edits its contribution in place, so each overload starts from its own copy of
    // `own`.
    Contribution from_map = own;
    record(from_map, current, base, 1000, {other});
    auto cursor = TableRowCursor::open(LearnKind::Freq, base_text);
    ASSERT_TRUE(cursor);
    Contribution from_text = own;
    std::vector<ContributionView> others{other};
    record_table_changes(from_text, current, *cursor, 1000, kDevice, others);
    EXPECT_EQ(from_text, from_map);
  }
}

TEST(RowChanges, Combination) {
  Contribution base = empty_contribution(LearnKind::Freq);
  base.upserts[row("x")] = Upsert{"x", "词x", {3, "a"}, {"1"}, 1};
  base.upserts[row("y")] = Upsert{"y", "词y", {7, "a"}, {"1"}, 1};
  base.upserts[row("same")] = Upsert{"same", "词same", {5, "a"}, {"1"}, 4};
  Contribution delta = empty_contribution(LearnKind::Freq);
  // The three removals share generation 5 and meet upserts at 3, 7 and 5: only x, strictly older,
  // is dropped.
  delta.removals[row("x")] = Removal{"x", "词x", {5, "a"}};
  delta.removals[row("y")] = Removal{"y", "词y", {5, "a"}};
  delta.removals[row("same")] = Removal{"same", "词same", {5, "a"}};
  Contribution combined = combine_contributions(base, delta);
  EXPECT_FALSE(combined.upserts.contains(row("x")));
  EXPECT_TRUE(combined.upserts.contains(row("y")));
  EXPECT_TRUE(combined.upserts.contains(row("same")));  // a replaced value keeps its new upsert
  // The removals of y and same stay too, although their upserts survived.
  EXPECT_EQ(combined.removals.size(), 3u);

  delta.epoch = Stamp{6, "a"};
  combined = combine_contributions(base, delta);
  EXPECT_EQ(combined.epoch, (Stamp{6, "a"}));
  EXPECT_EQ(combined.upserts.size(), 1u);  // only y (stamped 7) survives
  // The removals at 5 are older than the epoch at 6, which already covers them.
  EXPECT_TRUE(combined.removals.empty());

  // The newer epoch wins whichever side holds it, a base moved in included.
  for (const Stamp& base_epoch : {Stamp{4, "a"}, Stamp{6, "a"}, Stamp{6, "b"}, Stamp{9, "a"}}) {
    Contribution moved = base;
    // {6, "b"} ties with the delta's epoch on the generation, so the device name decides.
    moved.epoch = base_epoch;
    EXPECT_EQ(combine_contributions(std::move(moved), delta).epoch, std::max(base_epoch, delta.epoch));
  }
}

}  // namespace
}  // namespace drel::sync
