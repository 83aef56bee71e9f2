#include "drel-sync/engine/batch_reach.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

ContentHash hash_of(std::string_view text) { return ContentHash::of(utils::as_bytes(text)); }

// Three writes and a delete, in the batch's order, and a key the folder held already.
std::vector<BatchStep> batch() {
  return {{BatchStep::Kind::Write, "w1", hash_of("w1 old"), hash_of("w1 new")},
          {BatchStep::Kind::Write, "w2", std::nullopt, hash_of("w2 new")},
          {BatchStep::Kind::Write, "w3", hash_of("w3 old"), hash_of("w3 new")},
          {BatchStep::Kind::Delete, "d4", hash_of("d4 old"), std::nullopt},
          {BatchStep::Kind::Kept, "k5", hash_of("k5"), hash_of("k5")}};
}

// What each key holds now: "old", "new", "edit" (changed since) or "blind" (not seen).
using Folder = std::map<std::string, std::string>;

FolderNow folder_of(const Folder& folder) {
  return [folder](const std::string& key) -> std::optional<std::optional<ContentHash>> {
    const std::string& now = folder.at(key);
    if (now == "blind") return std::nullopt;
    if (now == "edit") return std::optional<ContentHash>(hash_of(key + " edited"));
    bool none = (key == "w2" && now == "old") || (key == "d4" && now == "new");
    if (none) return std::optional<ContentHash>{};
    return std::optional<ContentHash>(hash_of(key + " " + now));
  };
}

struct Case {
  const char* name;
  Folder folder;
  std::map<std::string, bool> reach;
};

class BatchReachCases : public ::testing::TestWithParam<Case> {};

TEST_P(BatchReachCases, ReadsHowFarTheBatchGotFromTheFilesThatShowIt) {
  const Case& c = GetParam();
  Folder folder = c.folder;
  folder.try_emplace("k5", "edit");
  EXPECT_EQ(batch_reach(batch(), folder_of(folder)), c.reach);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, BatchReachCases,
    ::testing::Values(
        // Nothing written: the first file still holds what it held, so no later step ran.
        Case{"NeverBegan",
             {{"w1", "old"}, {"w2", "edit"}, {"w3", "edit"}, {"d4", "edit"}},
             {{"w1", false}, {"w2", false}, {"w3", false}, {"d4", false}, {"k5", true}}},
        // The last write done: every write before it ran, edited files included.
        Case{"WritesDone",
             {{"w1", "edit"}, {"w2", "edit"}, {"w3", "new"}, {"d4", "edit"}},
             {{"w1", true}, {"w2", true}, {"w3", true}, {"k5", true}}},
        // Cut after the second write: the edited first and last are known from the files
        // between.
        Case{"CutMidway",
             {{"w1", "edit"}, {"w2", "new"}, {"w3", "old"}, {"d4", "edit"}},
             {{"w1", true}, {"w2", true}, {"w3", false}, {"d4", false}, {"k5", true}}},
        // Edited or unseen files with no sign after them stay unknown.
        Case{"NoSignAfter",
             {{"w1", "edit"}, {"w2", "new"}, {"w3", "edit"}, {"d4", "blind"}},
             {{"w1", true}, {"w2", true}, {"k5", true}}},
        // No file is a sign: the user may have deleted a file the batch made, or one it was
        // to delete.
        Case{"AbsenceShowsNothing", {{"w1", "edit"}, {"w2", "old"}, {"w3", "edit"}, {"d4", "new"}}, {{"k5", true}}},
        // An old content put back after a later step ran contradicts the order: no claim.
        Case{"Contradicting", {{"w1", "old"}, {"w2", "edit"}, {"w3", "new"}, {"d4", "old"}}, {{"k5", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The last write leaves bytes its user could have made without the batch: an empty file, what
// a step was to replace, or a content the folder held elsewhere. They show that step only; the
// new file before it, gone now, and the edited one stay unknown. Fresh bytes show them all.
TEST(BatchReach, BytesAtTheUsersHandShowOnlyTheirOwnStep) {
  const ContentHash held = hash_of("held elsewhere");
  for (const auto& [last, shows_earlier] : std::vector<std::pair<ContentHash, bool>>{
           {hash_of(""), false}, {hash_of("w1 old"), false}, {held, false}, {hash_of("fresh"), true}}) {
    const std::vector<BatchStep> steps{{BatchStep::Kind::Write, "w1", hash_of("w1 old"), hash_of("w1 new")},
                                       {BatchStep::Kind::Write, "w2", std::nullopt, hash_of("w2 new")},
                                       {BatchStep::Kind::Write, "w3", std::nullopt, last}};
    const FolderNow now = [&](const std::string& key) -> std::optional<std::optional<ContentHash>> {
      if (key == "w1") return std::optional<ContentHash>(hash_of("w1 edited"));
      if (key == "w2") return std::optional<ContentHash>{};
      return std::optional<ContentHash>(last);
    };
    std::map<std::string, bool> expected{{"w3", true}};
    if (shows_earlier) expected.insert({{"w1", true}, {"w2", true}});
    EXPECT_EQ(batch_reach(steps, now, [&](const ContentHash& content) { return content == held; }), expected)
        << last.text();
  }
}

}  // namespace
}  // namespace drel::sync
