#include "drel-sync/engine/plan.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Hashes are written as short texts here; planning only compares them.
ContentHash h(std::string_view text) { return ContentHash::from_text(text); }
std::optional<ContentHash> maybe_h(std::optional<std::string_view> text) {
  return text ? std::optional(h(*text)) : std::nullopt;
}

Entry live(std::string_view hash, std::uint64_t lamport, std::string device, std::optional<std::string_view> base = {},
           const std::vector<std::string_view>& absorbed = {}) {
  std::vector<ContentHash> hashes;
  for (std::string_view text : absorbed) hashes.push_back(h(text));
  return Entry{h(hash), maybe_h(base), false, false, lamport, std::move(device), std::move(hashes)};
}
Entry gone(std::uint64_t lamport, std::string device, std::optional<std::string_view> base = {}) {
  return Entry{{}, maybe_h(base), true, false, lamport, std::move(device), {}};
}
// Local hashes from key and hash texts.
LocalHashes locals(std::initializer_list<std::pair<std::string, std::string_view>> items) {
  LocalHashes out;
  for (const auto& [key, text] : items) out[key] = h(text);
  return out;
}
Manifest manifest(std::string device, FileMap files) { return Manifest{device, 1, 0, std::move(files), "", ""}; }

const KeyFilter kAll = [](const std::string&) { return true; };

std::vector<PathPlan> plan(const LocalHashes& local, const FileMap& saved, const std::vector<Manifest>& manifests,
                           const std::string& own = "me") {
  return plan_path_actions(local, saved, manifests, kAll, own);
}

std::optional<PathAction> action_of(const std::vector<PathPlan>& plans) {
  if (plans.empty()) return std::nullopt;
  EXPECT_EQ(plans.size(), 1u);
  return plans.front().action;
}

struct Case {
  const char* name;
  std::optional<std::string> local;  // hash of the local file of key k
  std::optional<Entry> saved;
  std::vector<Entry> remote;  // one manifest per entry, devices r0, r1, ...
  std::optional<PathAction> expected;
  std::string key = "k.txt";
};

class PlanCases : public ::testing::TestWithParam<Case> {};

TEST_P(PlanCases, DecidesTheAction) {
  const Case& c = GetParam();
  LocalHashes local;
  if (c.local) local[c.key] = h(*c.local);
  FileMap saved;
  if (c.saved) saved[c.key] = *c.saved;
  std::vector<Manifest> manifests;
  for (std::size_t i = 0; i < c.remote.size(); ++i)
    manifests.push_back(manifest("r" + std::to_string(i), {{c.key, c.remote[i]}}));
  EXPECT_EQ(action_of(plan(local, saved, manifests)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, PlanCases,
    ::testing::Values(
        Case{"new_local_file", "h1", std::nullopt, {}, PathAction::Upload},
        Case{"local_deletion", std::nullopt, live("h1", 3, "me"), {}, PathAction::PublishDelete},
        Case{"deleted_and_gone", std::nullopt, gone(3, "me"), {}, std::nullopt},
        Case{"remote_edit", "h1", live("h1", 3, "x"), {live("h2", 4, "x", "h1")}, PathAction::Download},
        Case{"remote_delete", "h1", live("h1", 3, "x"), {gone(4, "x", "h1")}, PathAction::DeleteLocal},
        Case{"local_edit_remote_delete", "h9", live("h1", 3, "x"), {gone(4, "x", "h1")}, PathAction::Upload},
        Case{"local_edit_remote_delete_toml",
             "h9",
             live("h1", 3, "x"),
             {gone(4, "x", "h1")},
             PathAction::Merge,
             "x.toml"},
        Case{"both_deleted", std::nullopt, live("h1", 3, "x"), {gone(4, "x", "h1")}, PathAction::Adopt},
        Case{"local_delete_remote_edit",
             std::nullopt,
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1")},
             PathAction::Download},
        // In a settings file or dictionary only the head's own changes outlive the deletion.
        Case{"local_delete_remote_edit_toml",
             std::nullopt,
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1")},
             PathAction::Merge,
             "x.toml"},
        // A head not made from the deleted version may hold values the deletion never saw.
        Case{"local_delete_unrelated_remote_edit_toml",
             std::nullopt,
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h0")},
             PathAction::Download,
             "x.toml"},
        // This device's version, made from h0, beside a deletion made from h0 it never saw: in a
        // settings file its own changes are merged over the deletion, elsewhere it outlives it
        // whole, as it does a deletion made from a version it does not descend from.
        Case{"own_version_beside_concurrent_deletion_toml",
             "h1",
             live("h1", 3, "me", "h0"),
             {gone(4, "x", "h0")},
             PathAction::Merge,
             "x.toml"},
        Case{"own_version_beside_concurrent_deletion_text",
             "h1",
             live("h1", 3, "me", "h0"),
             {gone(4, "x", "h0")},
             PathAction::Upload},
        Case{"own_version_beside_unrelated_deletion_toml",
             "h1",
             live("h1", 3, "me", "h0"),
             {gone(4, "x", "h7")},
             PathAction::Upload,
             "x.toml"},
        Case{"same_content_both_sides", "h2", live("h1", 3, "x"), {live("h2", 4, "x", "h1")}, PathAction::Adopt},
        Case{"both_edit_dictionary",
             "h9",
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1")},
             PathAction::Merge,
             "a/b.dict.yaml"},
        Case{"both_edit_toml", "h9", live("h1", 3, "x"), {live("h2", 4, "x", "h1")}, PathAction::Merge, "x.toml"},
        // This device's version h1 was deleted elsewhere and an older edit h2 taken over the
        // deletion: the author's entry does not know h1, a copy of it does. Either order, the
        // content holds what became of h1 and is no edit concurrent with it.
        Case{"own_version_taken_in_by_a_copy_after_its_entry",
             "h1",
             live("h1", 3, "me"),
             {live("h2", 5, "x", "h0"), live("h2", 5, "x", "h0", {"h1"})},
             PathAction::Download,
             "x.toml"},
        Case{"own_version_taken_in_by_a_copy_before_its_entry",
             "h1",
             live("h1", 3, "me"),
             {live("h2", 5, "x", "h0", {"h1"}), live("h2", 5, "x", "h0")},
             PathAction::Download,
             "x.toml"},
        Case{"both_edit_text", "h9", live("h1", 3, "x"), {live("h2", 4, "x", "h1")}, PathAction::ConflictCopy},
        Case{"both_edit_plain_yaml",
             "h9",
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1")},
             PathAction::ConflictCopy,
             "x.yaml"},
        Case{"newer_entry_with_base_hash", "h1", live("h1", 3, "x"), {live("h1", 9, "y")}, std::nullopt},
        Case{"equal_position_is_not_newer", "h1", live("h1", 3, "x"), {live("h2", 3, "x")}, std::nullopt},
        Case{"older_remote_ignored", "h1", live("h1", 5, "x"), {live("h2", 4, "y")}, std::nullopt},
        Case{"device_breaks_lamport_tie", "h1", live("h1", 5, "x"), {live("h2", 5, "y", "h1")}, PathAction::Download},
        Case{"deletion_never_candidate_without_base", std::nullopt, std::nullopt, {gone(4, "x")}, std::nullopt},
        Case{"first_sight_of_remote_file", std::nullopt, std::nullopt, {live("h2", 1, "x")}, PathAction::Download},
        Case{"two_concurrent_edits",
             "h1",
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1"), live("h3", 5, "y", "h1")},
             PathAction::MultiHead},
        Case{"newer_based_on_older",
             "h1",
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1"), live("h3", 5, "y", "h2")},
             PathAction::Download},
        Case{"absorbed_supersedes",
             "h1",
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1"), live("h3", 5, "y", "h1", {"h2"})},
             PathAction::Download},
        Case{"same_hash_twice_is_one_head",
             "h1",
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1"), live("h2", 5, "y", "h1")},
             PathAction::Download},
        // The older head's content stood earlier in the key's history: the newer one that
        // names it may have been made from that earlier version, so both stay heads.
        Case{"claim_on_repeated_content_is_no_supersession",
             "h0",
             live("h0", 3, "x"),
             {live("x1", 4, "x", {}, {"x1"}), live("h3", 5, "y", "x1")},
             PathAction::MultiHead},
        // A local content equal to a version the head was made from is still an edit (a
        // restore, a rename back) unless this device published it (see below).
        Case{"restored_old_version",
             "h9",
             live("h1", 3, "x"),
             {live("h2", 4, "x", "h1", {"h9"})},
             PathAction::ConflictCopy}),
    [](const auto& info) { return std::string(info.param.name); });

// A round published h9 and wrote it, then lost its state: a head made from h9 is no conflict.
TEST(Plan, HeadMadeFromOwnLostPublicationIsDownloaded) {
  FileMap saved{{"k", live("h1", 3, "me")}};
  Manifest own = manifest("me", {{"k", live("h9", 4, "me", "h1")}});
  Manifest merged = manifest("me", {{"k", live("h9", 4, "me", "h1", {"h3"})}});
  for (const auto& [head, expected] : {std::pair{live("h2", 5, "x", "h1", {"h9"}), PathAction::Download},
                                       std::pair{gone(5, "x", "h9"), PathAction::DeleteLocal}}) {
    std::vector<Manifest> manifests{manifest("x", {{"k", head}})};
    auto plans = plan_path_actions(locals({{"k", "h9"}}), saved, manifests, kAll, "me", {&own});
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].action, expected);
  }
  // The lost publication had taken the head in already: the local content stays.
  std::vector<Manifest> manifests{manifest("x", {{"k", live("h3", 3, "x", "h1")}})};
  auto plans = plan_path_actions(locals({{"k", "h9"}}), saved, manifests, kAll, "me", {&merged});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].action, PathAction::Upload);
  // A newer head made from it whose content equals one the publication took in long before
  // (the same bytes written again) is news, not old news.
  Manifest recurring = manifest("me", {{"k", live("h9", 4, "x", {}, {"h2"})}});
  manifests = {manifest("y", {{"k", live("h2", 6, "y", {}, {"h9"})}})};
  plans = plan_path_actions(locals({{"k", "h9"}}), saved, manifests, kAll, "me", {&recurring});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].action, PathAction::Download);
}

// Two rounds published and lost their state: the first wrote h9 into the folder, the second
// published h2 (made from h9) and the folder refused its batch. The file still holds h9, which
// only the earlier publication names: it is no edit, whichever of them is asked about.
TEST(Plan, FileAnEarlierLostPublicationWroteIsNoEdit) {
  FileMap saved{{"k", live("h1", 3, "me")}};
  std::vector<Manifest> earlier{manifest("me", {{"k", live("h9", 4, "x", "h1")}})};
  Manifest newest = manifest("me", {{"k", live("h2", 5, "x", "h9")}});
  std::vector<Manifest> manifests{manifest("x", {{"k", live("h2", 5, "x", "h9")}})};
  struct Row {
    const char* name;
    OwnPublications own;
    PathAction expected;
  };
  for (const Row& row :
       {Row{"both", {&newest, earlier}, PathAction::Download},
        Row{"newest_only", {&newest, {}}, PathAction::ConflictCopy}, Row{"none", {}, PathAction::ConflictCopy}}) {
    auto plans = plan_path_actions(locals({{"k", "h9"}}), saved, manifests, kAll, "me", row.own);
    ASSERT_EQ(plans.size(), 1u) << row.name;
    EXPECT_EQ(plans[0].action, row.expected) << row.name;
  }
}

// A round wrote another device's new file h9 into the folder and lost its state, so nothing
// of the key is saved here (or only an older deletion); that device has deleted h9 since,
// knowing it. The file is no new edit of this device: the deletion takes it.
TEST(Plan, DeletionOfOwnLostPublicationTakesAFileNeverSaved) {
  Manifest own = manifest("me", {{"k", live("h9", 4, "x")}});
  std::vector<Manifest> manifests{manifest("x", {{"k", gone(5, "x", "h9")}})};
  for (const FileMap& saved : {FileMap{}, FileMap{{"k", gone(2, "me", "h1")}}}) {
    auto plans = plan_path_actions(locals({{"k", "h9"}}), saved, manifests, kAll, "me", {&own});
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].action, PathAction::DeleteLocal);
    // Without the publication the same file is one this device made (or restored): it goes out.
    plans = plan_path_actions(locals({{"k", "h9"}}), saved, manifests, kAll, "me");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].action, PathAction::Upload);
  }
}

// This device's round that lost its state published the deletion of h1 (its user's, or another
// device's taken in), then the user made a new file h9 at the same path. Meanwhile another
// device, after that deletion, put h1's bytes back under the path (a rename or a restore: a
// version of its own that repeats h1). The new file was not made from h1, so it must not
// replace that version unseen: they are concurrent.
TEST(Plan, FileMadeAfterAnUnrecordedDeletionIsConcurrentWithTheSameBytesPutBack) {
  const Entry put_back = live("h1", 7, "x", {}, {"h0", "h1"});
  struct Row {
    const char* name;
    std::string key;
    std::optional<Entry> published;  // the lost round's entry of the key
    PathAction expected;
  };
  for (const Row& row : {
           Row{"own_deletion", "k.txt", gone(5, "me", "h1"), PathAction::ConflictCopy},
           Row{"deletion_taken_in", "k.txt", gone(5, "y", "h1"), PathAction::ConflictCopy},
           // A settings file is planned from the saved version as before: the new file is merged
           // over the deletion, and the put-back keys, which the deletion retired, stay out.
           Row{"settings", "k.toml", gone(5, "me", "h1"), PathAction::Merge},
           // Without the deletion the file is an edit of h1, whose bytes the other version
           // holds: the edit goes out.
           Row{"no_deletion", "k.txt", std::nullopt, PathAction::Upload},
       }) {
    FileMap saved{{row.key, live("h1", 3, "me")}};
    Manifest own = manifest("me", {{row.key, row.published.value_or(live("h1", 3, "me"))}});
    std::vector<Manifest> manifests{own, manifest("x", {{row.key, put_back}})};
    auto plans = plan_path_actions(locals({{row.key, "h9"}}), saved, manifests, kAll, "me", {&own});
    ASSERT_EQ(plans.size(), 1u) << row.name;
    EXPECT_EQ(plans[0].action, row.expected) << row.name;
  }
  // With no file here (the deletion's batch removed it), the put-back version comes back rather
  // than the deletion going out again over it.
  for (const char* by : {"me", "y"}) {
    FileMap saved{{"k.txt", live("h1", 3, "me")}};
    Manifest own = manifest("me", {{"k.txt", gone(5, by, "h1")}});
    std::vector<Manifest> manifests{own, manifest("x", {{"k.txt", put_back}})};
    auto plans = plan_path_actions({}, saved, manifests, kAll, "me", {&own});
    ASSERT_EQ(plans.size(), 1u) << by;
    EXPECT_EQ(plans[0].action, PathAction::Download) << by;
  }
}

TEST(Plan, MultiHeadListsHeadsNewestFirst) {
  FileMap saved{{"k", live("h1", 3, "x")}};
  auto plans =
      plan(locals({{"k", "h1"}}), saved,
           {manifest("x", {{"k", live("h2", 4, "x", "h1")}}), manifest("y", {{"k", live("h3", 5, "y", "h1")}})});
  ASSERT_EQ(plans.size(), 1u);
  ASSERT_EQ(plans[0].heads.size(), 2u);
  EXPECT_EQ(plans[0].heads[0].hash, h("h3"));
  EXPECT_EQ(plans[0].heads[1].hash, h("h2"));
  EXPECT_FALSE(plans[0].remote);
}

TEST(Plan, OnlyNeighboursWithEqualHashesCollapse) {
  FileMap saved{{"k", live("h0", 1, "x")}};
  auto plans = plan(locals({{"k", "h0"}}), saved,
                    {manifest("a", {{"k", live("h1", 4, "a")}}), manifest("b", {{"k", live("h2", 3, "b")}}),
                     manifest("c", {{"k", live("h1", 2, "c")}})});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].heads.size(), 3u);
}

TEST(Plan, FilterDecidesFirstAndPlansComeInKeyOrder) {
  LocalHashes local = locals({{"b", "1"}, {"a", "2"}, {"skip", "3"}});
  std::vector<Manifest> manifests{manifest("x", {{"A", live("h", 1, "x")}, {"skip/x", live("h", 9, "x")}})};
  KeyFilter filter = [](const std::string& key) { return !key.starts_with("skip"); };
  auto plans = plan_path_actions(local, {}, manifests, filter, "me");
  std::vector<std::string> keys;
  for (const auto& p : plans) keys.push_back(p.path);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "b"}));
}

// A remote version made without knowing this device's own published version must not
// silently replace it while the local file still holds that version.
TEST(Plan, VersionConcurrentWithOwnPublicationKeepsBothSides) {
  FileMap saved{{"n.txt", live("mine", 7, "me", "old")},
                {"c.toml", live("mine", 7, "me", "old")},
                {"d.txt", live("mine", 7, "me", "old")},
                {"ok.txt", live("mine", 7, "me", "old")},
                {"adopted.txt", live("mine", 7, "x", "old")}};
  LocalHashes local =
      locals({{"n.txt", "mine"}, {"c.toml", "mine"}, {"d.txt", "mine"}, {"ok.txt", "mine"}, {"adopted.txt", "mine"}});
  std::vector<Manifest> manifests{manifest("y", {{"n.txt", live("theirs", 8, "y", "old")},
                                                 {"c.toml", live("theirs", 8, "y", "old")},
                                                 {"d.txt", gone(8, "y", "old")},
                                                 {"ok.txt", live("theirs", 8, "y", "mine")},
                                                 {"adopted.txt", live("theirs", 8, "y", "old")}})};
  auto plans = plan(local, saved, manifests);
  ASSERT_EQ(plans.size(), 5u);
  std::map<std::string, PathPlan> by_key;
  for (auto& p : plans) by_key[p.path] = p;
  EXPECT_EQ(by_key["adopted.txt"].action, PathAction::Download);
  EXPECT_FALSE(by_key["adopted.txt"].concurrent_with_own);
  EXPECT_EQ(by_key["c.toml"].action, PathAction::Merge);
  EXPECT_TRUE(by_key["c.toml"].concurrent_with_own);
  EXPECT_EQ(by_key["d.txt"].action, PathAction::Upload);
  EXPECT_EQ(by_key["n.txt"].action, PathAction::Download);
  EXPECT_TRUE(by_key["n.txt"].concurrent_with_own);
  EXPECT_EQ(by_key["ok.txt"].action, PathAction::Download);
  EXPECT_FALSE(by_key["ok.txt"].concurrent_with_own);
}

// This device wrote a content that had stood earlier in the key's history. A version naming
// that content is taken as made from this device's own only when it also holds what this
// device's version came after; otherwise the local file is kept beside it.
TEST(Plan, AHeadNamingARepeatedContentMayBeConcurrentWithOwn) {
  struct Row {
    const char* name;
    Entry saved;
    Entry head;
    bool concurrent;
  };
  for (const Row& row :
       {Row{"recreated", live("x", 5, "me", {}, {"x"}), live("y", 6, "r", "x", {"x"}), true},
        Row{"restored_then_edited", live("x", 5, "me", "x1", {"x1", "x"}), live("y", 6, "r", "x", {"x1", "x"}), false},
        Row{"edited_from_the_first", live("x", 5, "me", "x1", {"x1", "x"}), live("y", 6, "r", "x"), true}}) {
    auto plans = plan(locals({{"k.txt", "x"}}), {{"k.txt", row.saved}}, {manifest("r", {{"k.txt", row.head}})});
    ASSERT_EQ(plans.size(), 1u) << row.name;
    EXPECT_EQ(plans[0].action, PathAction::Download) << row.name;
    EXPECT_EQ(plans[0].concurrent_with_own, row.concurrent) << row.name;
  }
}

// This device's version was made from "old", took its own edit x1 in and kept another
// device's bytes "c" (listed again as the mark). A deletion made from "c" by a device that
// knew "old" cannot be shown to know that version, yet saw the change it makes: it retires it.
// A deletion that never knew "old", or one made from older bytes, does not; nor does any
// deletion retire a file made anew with bytes that stood before (it has no base).
TEST(Plan, ADeletionOfTheBytesOwnVersionHoldsRetiresIt) {
  const Entry merged = live("c", 7, "me", "old", {"x1", "c"});
  const Entry made_anew = live("c", 7, "me", {}, {"c"});
  auto deletion = [](std::string_view base, const std::vector<std::string_view>& absorbed) {
    Entry entry = gone(8, "y", base);
    for (std::string_view text : absorbed) entry.absorbed.push_back(h(text));
    return entry;
  };
  struct Row {
    const char* name;
    Entry mine;
    Entry deletion;
    PathAction expected;
  };
  for (const Row& row :
       {Row{"made_from_the_bytes_held_knowing_their_base", merged, deletion("c", {"old"}), PathAction::DeleteLocal},
        Row{"made_from_the_bytes_held_not_knowing_their_base", merged, deletion("c", {}), PathAction::Upload},
        Row{"made_from_older_bytes", merged, deletion("old", {}), PathAction::Upload},
        Row{"of_a_file_made_anew", made_anew, deletion("c", {"old"}), PathAction::Upload}}) {
    auto plans = plan(locals({{"k.txt", "c"}}), {{"k.txt", row.mine}}, {manifest("y", {{"k.txt", row.deletion}})});
    ASSERT_EQ(plans.size(), 1u) << row.name;
    EXPECT_EQ(plans[0].action, row.expected) << row.name;
    EXPECT_FALSE(plans[0].concurrent_with_own) << row.name;
  }
}

// This device's version "mine", unchanged here, and a newer head whose own entry does not name
// it. Another device's entry of the bytes the head holds, or was made from, that names "mine"
// shows the head descends from it: taken as a newer version, not merged or kept beside as a
// concurrent one (a value the head's line retired would come back).
TEST(Plan, AnotherEntryOfTheSameBytesShowsTheHeadWasMadeFromOwn) {
  const Entry mine = live("mine", 5, "me");
  struct Row {
    const char* name;
    Entry head;
    std::optional<Entry> same_bytes;
    PathAction expected;
    bool concurrent;
  };
  for (const Row& row : {
           Row{"deletion_of_bytes_named_after_mine", gone(9, "y", "b1"), live("b1", 6, "x", {}, {"mine"}),
               PathAction::DeleteLocal, false},
           Row{"deletion_of_bytes_named_nowhere", gone(9, "y", "b1"), live("b1", 6, "x"), PathAction::Upload, false},
           Row{"version_whose_bytes_are_named_after_mine", live("b2", 9, "y", "b1"), live("b2", 8, "x", {}, {"mine"}),
               PathAction::Download, false},
           Row{"version_named_after_mine_by_nothing", live("b2", 9, "y", "b1"), live("b1", 6, "x"),
               PathAction::Download, true},
       }) {
    std::vector<Manifest> manifests = {manifest("y", {{"k.txt", row.head}})};
    if (row.same_bytes) manifests.push_back(manifest("x", {{"k.txt", *row.same_bytes}}));
    auto plans = plan(locals({{"k.txt", "mine"}}), {{"k.txt", mine}}, manifests);
    ASSERT_EQ(plans.size(), 1u) << row.name;
    EXPECT_EQ(plans[0].action, row.expected) << row.name;
    EXPECT_EQ(plans[0].concurrent_with_own, row.concurrent) << row.name;
  }
}

// This device deleted "c", knowing "old". A newer version made from "old" that took another
// in and kept "c" holds only what the deletion saw: the deletion is published again, naming it.
// A newer version made from what the deletion never knew, a file made anew, one published again
// over a deletion (it names its own bytes as its base), or a version known only from a copy in
// another device's manifest (which may name another base) is downloaded.
TEST(Plan, ADeletionHeldHereIsPublishedAgainOverANewerVersionItSawWhole) {
  Entry deleted = gone(7, "me", "c");
  deleted.absorbed = {h("old"), h("c")};
  struct Row {
    const char* name;
    Entry head;
    std::string holder;
    PathAction expected;
  };
  for (const Row& row :
       {Row{"holding_the_bytes_deleted", live("c", 8, "y", "old", {"x1", "c"}), "y", PathAction::PublishDelete},
        Row{"made_from_unknown_bytes", live("c", 8, "y", "x2", {"x2", "c"}), "y", PathAction::Download},
        Row{"made_anew", live("c", 8, "y", {}, {"c"}), "y", PathAction::Download},
        Row{"published_again_over_a_deletion", live("c", 8, "y", "c", {"old", "c"}), "y", PathAction::Download},
        Row{"known_from_a_copy", live("c", 8, "y", "old", {"x1", "c"}), "z", PathAction::Download}}) {
    auto plans = plan({}, {{"k.txt", deleted}}, {manifest(row.holder, {{"k.txt", row.head}})});
    ASSERT_EQ(plans.size(), 1u) << row.name;
    EXPECT_EQ(plans[0].action, row.expected) << row.name;
    ASSERT_TRUE(plans[0].remote) << row.name;
    EXPECT_EQ(*plans[0].remote, row.head) << row.name;
  }
}

}  // namespace
}  // namespace drel::sync

namespace drel::sync {
namespace {

// The round adds keys mostly in listing order, but any order must give one sorted map whose
// later writes to a key replace the earlier.
TEST(LocalHashesOrder, KeysInByteOrderWhateverTheOrderAdded) {
  struct Case {
    std::vector<std::string> added;
  };
  const std::vector<std::string> sorted = {"", "a", "a/b", "a0", "b", "\x7f", "\xc3\xa9", "\xff"};
  const Case cases[] = {
      {sorted},
      {{"\xff", "\xc3\xa9", "\x7f", "b", "a0", "a/b", "a", ""}},
      {{"a0", "", "\xff", "a", "\xc3\xa9", "b", "a/b", "\x7f"}},
      {{"b", "a", "b", "\xff", "a0", "", "a", "a/b", "\x7f", "\xc3\xa9", "a0"}},  // repeats
  };
  for (const Case& c : cases) {
    LocalHashes local;
    for (std::size_t i = 0; i < c.added.size(); ++i) local[c.added[i]] = h("v" + std::to_string(i));
    std::vector<std::string> keys;
    for (const auto& [key, hash] : local) {
      keys.emplace_back(key);
      // The hash is the last one written for the key.
      const auto last = std::ranges::find(c.added.rbegin(), c.added.rend(), key);
      EXPECT_EQ(hash, h("v" + std::to_string(c.added.rend() - last - 1))) << key;
    }
    EXPECT_EQ(keys, sorted);
    EXPECT_EQ(local.size(), sorted.size());
    for (const std::string& key : sorted) {
      ASSERT_TRUE(local.contains(key)) << key;
      EXPECT_EQ(local.find(key)->first, key);
      EXPECT_EQ(&local.at(key), &local.find(key)->second);
    }
    EXPECT_FALSE(local.contains("a/"));
    EXPECT_EQ(local.find("c"), local.end());
    EXPECT_THROW((void)local.at("c"), std::out_of_range);
  }
}

}  // namespace
}  // namespace drel::sync
