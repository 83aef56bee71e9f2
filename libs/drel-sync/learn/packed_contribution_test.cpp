/*
 * Holds the packed form against the parsed maps it stands in for: the same contents after
 * unpacking, the same search results, and the same outcome when parsed, combined, formatted,
 * merged and walked. A fixed contribution covers the odd lengths and spellings, while random ones
 * with few keys, texts and stamps make clashes frequent. The seeds are fixed, and the round number
 * in the trace tells which case failed.
 */
#include "drel-sync/learn/packed_contribution.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "drel-sync/learn/row_changes.h"
#include "drel-sync/learn/row_merge.h"
#include "drel-sync/learn/row_walk.h"

namespace drel::sync {
namespace {

using Side = PackedContribution::Side;

Upsert upsert(std::string key, std::string text, Stamp stamp, std::uint64_t count, std::vector<std::string> extras) {
  return Upsert{std::move(key), std::move(text), std::move(stamp), std::move(extras), count};
}

// Strings of every length class, written forms apart from the row key, no extras and several.
Contribution awkward_contribution() {
  // The 300-byte text and the 70000-byte key both need the long form of a length, and the second
  // does not fit in two bytes either.
  Contribution c = empty_contribution(LearnKind::Temp);
  c.epoch = Stamp{5, "pc-a"};
  const std::string long_text(300, 'x');
  const std::string longer_key(70000, 'k');
  c.upserts[{"a", "啊"}] = upsert("a", "啊", {9, "pc-a"}, 3, {"7", "1700000000"});
  // The written key differs from the row's while the text is the same; the "ni" entry below has it
  // the other way round, so each flag is seen alone.
  c.upserts[{"b", long_text}] = upsert("B ", long_text, {10, "pc-b"}, 4294967295ULL, {});
  // An empty text, an empty extra and an empty stamp text must all come back as they were. The
  // stamp lies below the epoch, and packing keeps the entry all the same.
  c.upserts[{longer_key, ""}] = upsert(longer_key, "", {0, ""}, 0, {"", long_text});
  c.upserts[{"ni", "你"}] = upsert("ni", " 你", {18446744073709551615ULL, "pc-a"}, 1, {"1"});
  // The same row is upserted above, since the two sides are separate lists.
  c.removals[{"a", "啊"}] = Removal{"a", "啊", {8, "pc-c"}};
  c.removals[{"zz", long_text}] = Removal{"ZZ", long_text, {11, "pc-a"}};
  return c;
}

TEST(PackedContribution, UnpacksToWhatWasPacked) {
  for (const Contribution& c : {awkward_contribution(), empty_contribution(LearnKind::Freq)}) {
    const PackedContribution packed(c);
    EXPECT_EQ(packed.unpacked(), c);
    EXPECT_EQ(packed.kind(), c.kind);
    EXPECT_EQ(packed.epoch(), c.epoch);
  }
  // The largest value a generation can hold, which would show any narrowing in the records.
  EXPECT_EQ(PackedContribution(awkward_contribution()).largest_gen(), 18446744073709551615ULL);
}

TEST(PackedContribution, FindsRowsAsTheMapsDo) {
  const Contribution c = awkward_contribution();
  const PackedContribution packed(c);
  // Rows that are there, and rows that fall before, between and after them. {"m", ""} lies between
  // the long key of k's and "ni", so both bounds among the four upserts are 3 and find gives the
  // size, 4.
  const std::vector<RowKey> asked = {{"", ""},
                                     {"a", ""},
                                     {"a", "啊"},
                                     {"a", "啊x"},
                                     {"b", std::string(300, 'x')},
                                     {"m", ""},
                                     {"ni", "你"},
                                     {"zz", std::string(300, 'x')},
                                     {"zzz", ""}};
  // Turns a map position into an index. The end becomes the size, which is also what the pack
  // returns for a row it lacks.
  auto index_of = [](const auto& map, auto it) { return static_cast<std::size_t>(std::distance(map.begin(), it)); };
  for (const RowKey& row : asked) {
    SCOPED_TRACE(row.first.substr(0, 8) + "|" + row.second.substr(0, 8));
    EXPECT_EQ(packed.lower_bound(Side::Upserts, row), index_of(c.upserts, c.upserts.lower_bound(row)));
    EXPECT_EQ(packed.upper_bound(Side::Upserts, row), index_of(c.upserts, c.upserts.upper_bound(row)));
    EXPECT_EQ(packed.find(Side::Upserts, row), index_of(c.upserts, c.upserts.find(row)));
    EXPECT_EQ(packed.lower_bound(Side::Removals, row), index_of(c.removals, c.removals.lower_bound(row)));
    EXPECT_EQ(packed.find(Side::Removals, row), index_of(c.removals, c.removals.find(row)));
    // A search from a later entry never goes back.
    EXPECT_GE(packed.lower_bound(Side::Upserts, row, 2), 2u);
  }
}

// Random contributions over a few rows, so that they share rows, stamps and epochs.
Contribution random_contribution(std::mt19937& random, LearnKind kind) {
  const std::vector<std::string> keys = {"a", "ba", "ni", "hao", "ma"};
  const std::vector<std::string> devices = {"pc-a", "pc-b", "pc-c"};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // Six generations and three devices make equal stamps common, which is where the strict
  // comparisons matter.
  auto stamp = [&] { return Stamp{1 + pick(6), devices[pick(devices.size())]}; };
  Contribution c = empty_contribution(kind);
  if (pick(4) == 0) c.epoch = stamp();
  const std::size_t entries = pick(8);
  // Up to seven draws over ten possible rows. A row drawn twice for the same side keeps the last
  // entry, and one drawn for both sides stands in both.
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string& key = keys[pick(keys.size())];
    const std::string text = pick(2) ? "字" : "词";
    const RowKey row{key, text};
    if (pick(3) == 0) {
      c.removals[row] = Removal{key, text, stamp()};
    } else {
      std::vector<std::string> extras;
      // The number of extras follows the kind, so that the contribution can be written as text and
      // parsed again.
      for (std::size_t e = 0; e < extra_columns(kind).size(); ++e) extras.push_back(std::to_string(pick(5)));
      c.upserts[row] = upsert(key, text, stamp(), pick(4), std::move(extras));
    }
  }
  return c;
}

// A contribution's text with its entry lines in a random order, some of them twice.
std::string shuffled_text(std::mt19937& random, const Contribution& c) {
  const std::string text = format_contribution(c);
  // The header line stays first; only the entry lines after it are shuffled.
  const std::size_t head = text.find('\n') + 1;
  std::vector<std::string> lines;
  for (std::size_t at = head; at < text.size();) {
    const std::size_t end = text.find('\n', at) + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  // In about half of the texts that have entries one line is repeated. The copy is identical, so
  // either may stand, but the repeat alone sends the pack's parse to its fallback through the
  // maps.
  if (!lines.empty() && random() % 2) lines.push_back(lines[random() % lines.size()]);
  std::shuffle(lines.begin(), lines.end(), random);
  std::string out = text.substr(0, head);
  for (const std::string& line : lines) out += line;
  return out;
}

// Unpacked, a pack reads as its maps whatever order its entries were packed in: its searches
// find every row where the maps hold it.
void expect_rows_found(const PackedContribution& packed, const Contribution& parsed) {
  ASSERT_EQ(packed.size(Side::Upserts), parsed.upserts.size());
  ASSERT_EQ(packed.size(Side::Removals), parsed.removals.size());
  std::size_t at = 0;
  // The counter follows the map's order, so this checks each entry's index as well as its
  // presence.
  for (const auto& [row, entry] : parsed.upserts) EXPECT_EQ(packed.find(Side::Upserts, row), at++);
  at = 0;
  for (const auto& [row, entry] : parsed.removals) EXPECT_EQ(packed.find(Side::Removals, row), at++);
}

TEST(PackedContribution, ParsesCombinesAndFormatsAsTheParsedFormDoes) {
  std::mt19937 random(1217);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    const LearnKind kind = round % 2 ? LearnKind::Freq : LearnKind::Temp;
    const Contribution base = random_contribution(random, kind);
    // Every third round gives lines in any order and the others sorted text, so both ways through
    // the parse are taken. Kinds alternate by two, so each kind meets both: round 0 shuffles Temp
    // and round 3 Freq.
    const std::string text = round % 3 == 0 ? shuffled_text(random, base) : format_contribution(base);
    auto parsed = parse_contribution(kind, text);
    auto packed = PackedContribution::parse(kind, text);
    ASSERT_TRUE(parsed && packed);
    ASSERT_EQ(packed->unpacked(), *parsed);
    expect_rows_found(*packed, *parsed);
    EXPECT_TRUE(packed->formats_as(format_contribution(*parsed)));
    // The answer is worked out and not assumed false, because a shuffle may leave a short text
    // just as it was.
    EXPECT_EQ(packed->formats_as(text), text == format_contribution(*parsed));
    const Contribution delta = random_contribution(random, kind);
    const PackedContribution combined = packed->combined_with(delta);
    // The pack combined here comes from the text, while the expected result is built from maps
    // throughout.
    ASSERT_EQ(combined.unpacked(), combine_contributions(*parsed, delta));
    expect_rows_found(combined, combine_contributions(*parsed, delta));
  }
  // A broken line is the parse's error, the line number with it.
  const std::string broken = format_contribution(awkward_contribution()) + "+\tbroken\n";
  ASSERT_FALSE(parse_contribution(LearnKind::Temp, broken));
  auto packed = PackedContribution::parse(LearnKind::Temp, broken);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error(), parse_contribution(LearnKind::Temp, broken).error());
}

// The merge, its stale entries and the latest stamps read the same whether the peers are packed.
TEST(PackedContribution, RowRulesReadPackedPeersAsParsedOnes) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 2000; ++round) {
    const LearnKind kind = round % 2 ? LearnKind::Freq : LearnKind::Temp;
    const Contribution own = random_contribution(random, kind);
    std::vector<Contribution> peers;
    for (std::size_t n = random() % 4; n > 0; --n) peers.push_back(random_contribution(random, kind));
    // Filled in full before any view is made, so neither vector moves its elements while the lists
    // are in use.
    std::vector<PackedContribution> packed(peers.begin(), peers.end());
    std::vector<ContributionView> parsed_list{own};
    // The own contribution stays parsed in both lists, so this one mixes the two forms, and with
    // no peers the lists are alike.
    std::vector<ContributionView> packed_list{own};
    parsed_list.insert(parsed_list.end(), peers.begin(), peers.end());
    packed_list.insert(packed_list.end(), packed.begin(), packed.end());
    SCOPED_TRACE(round);
    ASSERT_EQ(merge_rows(kind, packed_list, {}), merge_rows(kind, parsed_list, {}));
    ASSERT_EQ(stale_row_keys(own, packed_list), stale_row_keys(own, parsed_list));
    // No random contribution has the key "zz", so the last row asks for a stamp that nobody holds.
    for (const RowKey& row : std::vector<RowKey>{{"a", "字"}, {"ni", "词"}, {"zz", "字"}}) {
      ASSERT_EQ(latest_row_stamp(row, packed_list), latest_row_stamp(row, parsed_list));
    }
  }
}

// A walk over many rows jumps ahead by search; the rows it stops at are every row upserted.
TEST(PackedContribution, AWalkOverALargePeerBesideASmallOneMissesNoRow) {
  Contribution large = empty_contribution(LearnKind::Freq);
  Contribution small = empty_contribution(LearnKind::Freq);
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    large.upserts[{key, "字"}] = upsert(key, "字", {1, "pc-a"}, 1, {"1"});
    // Taken for i = 0, 97, and so on to 970, which makes 11 rows. The added "x" puts k1000x
    // between k1000 and k1001, so the small peer shares no row with the large one.
    if (i % 97 == 0) small.upserts[{key + "x", "字"}] = upsert(key + "x", "字", {2, "pc-b"}, 2, {"2"});
  }
  const PackedContribution packed_large(large);
  const PackedContribution packed_small(small);
  const std::vector<ContributionView> list{packed_small, packed_large};
  RowWalk walk(list);
  std::size_t rows = 0;
  for (const RowKey* row = walk.first_upsert_row(); row != nullptr; row = walk.upsert_row_after(*row)) ++rows;
  // With no row in common the count is the plain sum, 1000 + 11 = 1011.
  EXPECT_EQ(rows, large.upserts.size() + small.upserts.size());
}

}  // namespace
}  // namespace drel::sync
