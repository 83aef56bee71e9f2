#include "drel-sync/engine/lineage.h"

#include <gtest/gtest.h>

#include "drel-sync/engine/key_lineage.h"
#include "drel-sync/engine/local_history.h"

namespace drel::sync {
namespace {

// Hashes are written as short texts here; the engine only compares them.
ContentHash h(std::string_view text) { return ContentHash::from_text(text); }

History hs(const std::vector<std::string>& texts) {
  History out;
  for (const std::string& text : texts) out.push_back(h(text));
  return out;
}

Entry live_absorbing(std::string_view hash, std::optional<std::string_view> base, History absorbed) {
  return Entry{h(hash), base ? std::optional(h(*base)) : std::nullopt, false, false, 1, "x", std::move(absorbed)};
}

Entry live(std::string_view hash, std::optional<std::string_view> base, const std::vector<std::string>& absorbed = {}) {
  return live_absorbing(hash, base, hs(absorbed));
}

TEST(Lineage, AppendKeepsTheFirstPlaceAndNeverTheEmptyHash) {
  History list = hs({"a", "b"});
  append_new(list, hs({"c", "a", "", "d", "c"}));
  EXPECT_EQ(list, hs({"a", "b", "c", "d"}));
  History long_list;
  for (int i = 0; i < 70; ++i) long_list.push_back(h(std::to_string(i)));
  History cut = cut_to_limit(long_list);
  ASSERT_EQ(cut.size(), kHistoryLimit);
  EXPECT_EQ(cut.front(), h("6"));
  EXPECT_EQ(cut.back(), h("69"));
}

// A version that names a content which stood at two points of the key's history may have
// been made from either; only one that also holds what the second came after is made from it.
struct DescentCase {
  const char* name;
  Entry s;
  Entry b;
  bool made;
};

class Descents : public ::testing::TestWithParam<DescentCase> {};

TEST_P(Descents, ANamedHashProvesDescentOnlyWhenItIsUnambiguous) {
  const DescentCase& c = GetParam();
  EXPECT_EQ(made_from(c.s, c.b), c.made);
}

// "x" restored after "x1": it lists "x1" and, last, its own hash.
const Entry kRestored = live("x", "x1", {"x1", "x"});

INSTANTIATE_TEST_SUITE_P(
    Cases, Descents,
    ::testing::Values(DescentCase{"Named", live("y", "x"), live("x", "o"), true},
                      DescentCase{"NamedAmongAbsorbed", live("y", "z", {"x"}), live("x", "o"), true},
                      DescentCase{"NotNamed", live("y", "z", {"o"}), live("x", "o"), false},
                      DescentCase{"Deletion", live("y", "o"), Entry{{}, h("o"), true, false, 1, "x", {}}, false},
                      // Written anew with nothing before it: any claim may be the old version's.
                      DescentCase{"RecreatedContent", live("y", "x", {"x"}), live("x", {}, {"x"}), false},
                      DescentCase{"MadeFromTheRestore", live("y", "x", {"x1", "x"}), kRestored, true},
                      DescentCase{"MadeFromTheFirstOne", live("y", "x"), kRestored, false},
                      // Versions that took in every other one, as rounds that each kept a
                      // content seen before do: each newer one is made from the older.
                      DescentCase{"TookEverythingIn", live("y", "y0", {"x", "x1", "y"}),
                                  live("x", "y0", {"x1", "y", "x"}), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lineage, ARepeatedContentIsMarkedLastAndNeverPartOfItsHistory) {
  History many_hashes;
  for (std::size_t i = 0; i < kHistoryLimit + 3; ++i) many_hashes.push_back(h("h" + std::to_string(i)));
  History marked = absorbed_list(many_hashes, h("h1"), true);
  ASSERT_EQ(marked.size(), kHistoryLimit);
  EXPECT_EQ(marked.back(), h("h1"));
  EXPECT_EQ(std::ranges::count(marked, h("h1")), 1);
  EXPECT_EQ(absorbed_list(hs({"a", "x", "b"}), h("x"), false), hs({"a", "b"}));
  Entry restored = live_absorbing("x", "b", absorbed_list(hs({"a", "x", "b"}), h("x"), true));
  EXPECT_TRUE(repeats_content(restored));
  EXPECT_EQ(history_of(restored), hs({"a", "b"}));
  EXPECT_FALSE(repeats_content(live("x", "b", {"a"})));
}

TEST(Lineage, ALineageEndsWithTheVersionItselfOnce) {
  Entry restored = live("x", "b", {"a", "x"});
  EXPECT_EQ(lineage_through(restored), hs({"a", "b", "x"}));
  EXPECT_EQ(lineage_through(live("y", {})), hs({"y"}));
  // A deletion has no content of its own: its line ends with the version it deleted.
  EXPECT_EQ(lineage_through(Entry{{}, h("b"), true, false, 1, "x", hs({"a"})}), hs({"a", "b"}));
}

// A version kept in place of another without its values names that one alone, among its
// newest hashes: a full history gives up its oldest hash, never the named one, and so does
// the next version written after it. Versions of its own line still merge from the newest one
// they share.
TEST(Lineage, AVersionNamedBesideStaysAmongTheNewest) {
  History absorbed = named_beside(hs({"o", "b"}), h("s"));
  EXPECT_EQ(absorbed, hs({"o", "b", "s"}));
  EXPECT_EQ(named_beside(absorbed, h("b")), absorbed);
  History kept = lineage_through(live_absorbing("k", "b", absorbed));
  MergeBase own_line = find_merge_base(kept, hs({"o", "b", "k", "m"}));
  EXPECT_EQ(own_line.kind, MergeBase::Kind::Found);
  EXPECT_EQ(own_line.hash, h("k"));
  History full;
  for (std::size_t i = 0; i < kHistoryLimit; ++i) full.push_back(h("h" + std::to_string(i)));
  full = named_beside(full, h("s"));
  ASSERT_EQ(full.size(), kHistoryLimit);
  EXPECT_EQ(full.front(), h("h1"));
  EXPECT_EQ(full.back(), h("s"));
  History next = absorbed_list(lineage_through(live_absorbing("k", "h63", full)), h("n"), false);
  ASSERT_EQ(next.size(), kHistoryLimit);
  EXPECT_EQ(std::ranges::count(next, h("s")), 1);
  EXPECT_EQ(next.back(), h("k"));
}

// A version kept in place of another that reads, without its values, names that one before
// its own line: a version made from the other meets it with no single newest version both come
// from, while versions of its own line still merge from the newest one they share.
TEST(Lineage, AVersionNamedBeforeALineIsNoBaseForIt) {
  History absorbed = named_before_line(hs({"o", "b"}), h("s"));
  EXPECT_EQ(absorbed, hs({"s", "o", "b"}));
  History kept = lineage_through(live_absorbing("k", "b", absorbed));
  EXPECT_EQ(find_merge_base(kept, hs({"o", "b", "s", "t"})).kind, MergeBase::Kind::Uncertain);
  MergeBase own_line = find_merge_base(kept, hs({"o", "b", "k", "m"}));
  EXPECT_EQ(own_line.kind, MergeBase::Kind::Found);
  EXPECT_EQ(own_line.hash, h("k"));
  EXPECT_EQ(named_before_line(absorbed, h("b")), absorbed);
}

struct BaseCase {
  const char* name;
  std::vector<std::string> ours;
  std::vector<std::string> theirs;
  MergeBase::Kind kind;
  std::string hash;
};

class MergeBases : public ::testing::TestWithParam<BaseCase> {};

TEST_P(MergeBases, NewestCommonAncestorOrNothingTrusted) {
  const BaseCase& c = GetParam();
  MergeBase base = find_merge_base(hs(c.ours), hs(c.theirs));
  EXPECT_EQ(base.kind, c.kind);
  EXPECT_EQ(base.hash, h(c.hash));
}

std::vector<std::string> many(const std::string& prefix) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < kHistoryLimit; ++i) list.push_back(prefix + std::to_string(i));
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeBases,
    ::testing::Values(
        // Not the parent of our own version: the newest version both sides hold.
        BaseCase{"NewestShared", {"o", "a", "b", "mine"}, {"o", "a", "b", "c", "theirs"}, MergeBase::Kind::Found, "b"},
        BaseCase{"TheirsMadeFromOurs", {"o", "mine"}, {"o", "mine", "theirs"}, MergeBase::Kind::Found, "mine"},
        // Two shared versions in different orders: no single newest one.
        BaseCase{"CrossedOrder", {"a", "b", "mine"}, {"b", "a", "theirs"}, MergeBase::Kind::Uncertain, ""},
        BaseCase{"IndependentCreations", {"mine"}, {"theirs"}, MergeBase::Kind::None, ""},
        // A list cut to its limit may have lost what both sides share.
        BaseCase{"CutHistory", many("m"), {"theirs"}, MergeBase::Kind::Uncertain, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The base of a merge as the engine takes it: from the two lists, unless an entry at hand
// shows that a version both lines hold was made from it.
struct EntryBaseCase {
  const char* name;
  std::vector<std::string> ours;
  Entry theirs;
  std::vector<Entry> at_hand;
  MergeBase::Kind kind;
  std::string hash;
};

class EntryBases : public ::testing::TestWithParam<EntryBaseCase> {};

TEST_P(EntryBases, NeverOlderThanAVersionBothLinesHold) {
  const EntryBaseCase& c = GetParam();
  auto entry_of = [&](const ContentHash& hash) -> const Entry* {
    for (const Entry& entry : c.at_hand) {
      if (entry.hash == hash) return &entry;
    }
    return nullptr;
  };
  MergeBase base = detail::KeyLineage::base_for(hs(c.ours), false, c.theirs, entry_of);
  EXPECT_EQ(base.kind, c.kind);
  EXPECT_EQ(base.hash, h(c.hash));
}

// Two cut lists: ours ends with the saved version "b" (made from "w", after "z"); theirs was
// made from "b" and then took in "z" and "w" again from a list that still held them, so both
// stand after "b" there. The orders cross, and the lists alone settle on "w".
std::vector<std::string> cut_ours() {
  std::vector<std::string> list = many("o");
  list.resize(kHistoryLimit - 4);
  for (const char* hash : {"z", "w", "b", "mine"}) list.push_back(hash);
  return list;
}
Entry zombie_theirs() {
  std::vector<std::string> absorbed = many("o");
  absorbed.resize(kHistoryLimit - 4);
  absorbed.push_back("b");
  absorbed.push_back("z");
  return live("theirs", "w", absorbed);
}
Entry saved_b() {
  std::vector<std::string> absorbed = many("o");
  absorbed.resize(kHistoryLimit - 4);
  absorbed.push_back("z");
  return live("b", "w", absorbed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryBases,
    ::testing::Values(
        // "b" is held by both and was made from "w": merged from "w", an item this device
        // changed after "b" would look changed on both sides.
        EntryBaseCase{
            "OlderThanTheSavedVersion", cut_ours(), zombie_theirs(), {saved_b()}, MergeBase::Kind::Uncertain, ""},
        // Without the entry nothing tells: the lists' answer stands.
        EntryBaseCase{"NoEntryAtHand", cut_ours(), zombie_theirs(), {}, MergeBase::Kind::Found, "w"},
        // A newest shared version is made from older shared ones, never the other way.
        EntryBaseCase{"NewestShared",
                      {"o", "a", "b", "mine"},
                      live("theirs", "c", {"o", "a", "b"}),
                      {live("a", "o"), live("b", "a", {"o"})},
                      MergeBase::Kind::Found,
                      "b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MadeBeforeCase {
  const char* name;
  std::string base;
  std::vector<std::string> ours;
  std::vector<std::string> theirs;
  std::vector<Entry> at_hand;
  bool made_before;
};

class MadeBefore : public ::testing::TestWithParam<MadeBeforeCase> {};

TEST_P(MadeBefore, OnlyAVersionBothHoldAndKnownToNameTheBaseCounts) {
  const MadeBeforeCase& c = GetParam();
  auto entry_of = [&](const ContentHash& hash) -> const Entry* {
    for (const Entry& entry : c.at_hand) {
      if (entry.hash == hash) return &entry;
    }
    return nullptr;
  };
  EXPECT_EQ(made_before_shared(h(c.base), hs(c.ours), hs(c.theirs), entry_of), c.made_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MadeBefore,
    ::testing::Values(
        MadeBeforeCase{
            "SharedVersionNamesTheBase", "w", {"w", "b", "mine"}, {"b", "w", "theirs"}, {live("b", "w")}, true},
        MadeBeforeCase{"NamedThroughItsAbsorbedList", "w", {"w", "b"}, {"b", "w"}, {live("b", "x", {"w"})}, true},
        // Only ours holds "b": it tells nothing of where the two lines part.
        MadeBeforeCase{"HeldByOneSideOnly", "w", {"w", "b"}, {"w", "theirs"}, {live("b", "w")}, false},
        MadeBeforeCase{"EntryNotAtHand", "w", {"w", "b"}, {"b", "w"}, {}, false},
        // The base's own entry names older versions, not a newer one.
        MadeBeforeCase{"TheBaseItself", "b", {"a", "b"}, {"a", "b"}, {live("b", "a")}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct StandInCase {
  const char* name;
  Entry version;
  std::vector<std::string> line;  // oldest first, the newest last
  bool may;
};

class StandIns : public ::testing::TestWithParam<StandInCase> {};

TEST_P(StandIns, ClaimTheLineOnlyWithItsNewestValues) {
  const StandInCase& c = GetParam();
  EXPECT_EQ(may_stand_in_for(c.version, hs(c.line)), c.may);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandIns,
    ::testing::Values(StandInCase{"MadeFromTheNewest", live("v", "d", {"o"}), {"o", "d"}, true},
                      StandInCase{"MadeLaterFromTheNewest", live("v", "w", {"o", "d"}), {"o", "d"}, true},
                      // Made from an older version beside the newest: it holds the older values.
                      StandInCase{"MadeFromAnOlderOne", live("v", "o"), {"o", "d"}, false},
                      StandInCase{"OnlyItsContentWasThere", live("o", std::nullopt), {"o", "d"}, false},
                      StandInCase{"MadeAnew", live("v", std::nullopt), {"o", "d"}, true},
                      StandInCase{"NothingToClaim", live("v", "o"), {}, true},
                      // A cut list may have lost the version both share.
                      StandInCase{"MadeAnewOrCut", live("v", std::nullopt), many("m"), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct HistoryCase {
  const char* name;
  std::optional<std::string> local;
  std::vector<Entry> others;     // entries of other manifests for the key
  std::optional<Entry> unsaved;  // own publication whose round lost its state
  std::vector<std::string> expected;
  std::vector<std::string> added;
  bool uncertain;
  bool rebase = false;               // the file may be merged with the own publication
  bool batch_may_have_begun = true;  // else the record says the publication's batch never began
};

class LocalHistories : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(LocalHistories, ClaimOnlyWhatTheContentHas) {
  const HistoryCase& c = GetParam();
  Entry saved = live("b", "a", {"o"});
  Manifest others{"pc-o", 1, 1, {}, "", ""};
  for (std::size_t i = 0; i < c.others.size(); ++i) others.files["k" + std::to_string(i)] = c.others[i];
  Manifest own{"me", 2, 1, {}, "", ""};
  if (c.unsaved) own.files["k"] = *c.unsaved;
  std::vector<Manifest> manifests{others};
  bool published = c.unsaved.has_value();
  AncestryIndex index(manifests, &own, published && c.batch_may_have_begun, published);
  const std::optional<ContentHash> local = c.local ? std::optional(h(*c.local)) : std::nullopt;
  LocalHistory history = local_history("k", &saved, local ? &*local : nullptr, index);
  EXPECT_EQ(history.list, hs(c.expected));
  EXPECT_EQ(history.added, hs(c.added));
  EXPECT_EQ(history.uncertain, c.uncertain);
  EXPECT_EQ(!history.rebase_on.empty(), c.rebase);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalHistories,
    ::testing::Values(
        HistoryCase{"Unchanged", "b", {}, {}, {"o", "a", "b"}, {}, false},
        HistoryCase{"Edited", "l", {}, {}, {"o", "a", "b", "l"}, {"l"}, false},
        HistoryCase{"Deleted", {}, {}, {}, {"o", "a", "b"}, {}, false},
        // The content is a version some device published: it brings that history.
        HistoryCase{"KnownContent", "m", {live("m", "b", {"s"})}, {}, {"o", "a", "b", "s", "m"}, {"s", "m"}, false},
        // The folder may or may not hold the lost round's version (the caller keeps it aside).
        HistoryCase{"EditAfterLostRound",
                    "l",
                    {},
                    live("m", "b", {"s"}),
                    {"o", "a", "b", "s", "m", "l"},
                    {"s", "m", "l"},
                    true,
                    true},
        // The lost round's batch never began: the edit was made from what the folder held.
        HistoryCase{"EditAfterABatchThatNeverBegan",
                    "l",
                    {},
                    live("m", "b", {"s"}),
                    {"o", "a", "b", "l"},
                    {"l"},
                    false,
                    true,
                    false},
        // The lost round started from this very content: the folder never took its version,
        // which may still be taken in.
        HistoryCase{
            "ContentTheLostRoundRead", "l", {}, live("m", "b", {"l", "s"}), {"o", "a", "b", "l"}, {"l"}, false, true},
        // A content restored from before the saved version is an edit, whatever the lost round did.
        HistoryCase{
            "OldContentRestored", "a", {}, live("m", "b", {"s"}), {"o", "a", "b", "s", "m"}, {"s", "m"}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drel::sync

namespace drel::sync {
namespace {

// A batch the folder refused after publishing leaves the saved entry behind the published one;
// the state was saved, so the folder holds what the saved entry says and an edit since then
// was made from that.
TEST(LocalHistory, PublishedEntryAheadOfASavedStateIsNotClaimed) {
  Entry saved = live("b", "a");
  Manifest own{"me", 2, 1, {{"k", live("m", "b", {"s"})}}, "", ""};
  AncestryIndex index({}, &own, false);
  ContentHash edited = h("l");
  LocalHistory history = local_history("k", &saved, &edited, index);
  EXPECT_FALSE(history.uncertain);
  EXPECT_EQ(history.list, hs({"a", "b", "l"}));
}

// Rounds that published and lost their state one after another: the file may be rebased on
// each of their versions of it in the order they were made, skipping a deletion and the
// version the file already is or started from.
TEST(LocalHistory, LostRoundsInARowAreRebasedOnOldestFirst) {
  Entry saved = live("b", "a");
  std::vector<Manifest> between{Manifest{"me", 2, 1, {{"k", live("m1", "b")}}, "", ""},
                                Manifest{"me", 3, 1, {{"k", Entry{{}, h("m1"), true, false, 1, "me", {}}}}, "", ""},
                                Manifest{"me", 4, 1, {{"k", live("b", "m1")}}, "", ""}};
  Manifest newest{"me", 5, 1, {{"k", live("m2", "m1", {"l"})}}, "", ""};
  AncestryIndex index({}, &newest, true, true, between);
  ContentHash edited = h("l2");
  LocalHistory history = local_history("k", &saved, &edited, index);
  ASSERT_EQ(history.rebase_on.size(), 2u);
  EXPECT_EQ(history.rebase_on[0]->hash, h("m1"));
  EXPECT_EQ(history.rebase_on[1]->hash, h("m2"));
  ContentHash newest_content = h("m2");
  EXPECT_TRUE(local_history("k", &saved, &newest_content, index).rebase_on.empty());
}

}  // namespace
}  // namespace drel::sync
