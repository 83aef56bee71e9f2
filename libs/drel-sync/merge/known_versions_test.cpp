#include "drel-sync/merge/known_versions.h"

#include <vector>

#include <gtest/gtest.h>

#include "drel-sync/merge/three_way.h"
#include "drel-sync/merge/toml_merge.h"

namespace drel::sync {
namespace {

// Owns its text, unlike KnownVersion, which only views one.
struct Known {
  std::string text;
  bool before_ours;
  bool before_theirs;
};

struct Case {
  const char* name;
  std::string path;
  std::string ours;
  std::string theirs;
  std::vector<Known> known;
  std::string merged;  // the merged text (a TOML text is compared as a table)
  std::size_t conflicts;
};

// Merges with the stand-in base, as the round does for a merge whose base is in doubt.
std::optional<MergeResult> merge_with_known(const Case& c) {
  std::vector<KnownVersion> known;
  // k must be a reference: a copy would die with each pass and leave the views dangling.
  for (const Known& k : c.known) known.push_back({k.text, k.before_ours, k.before_theirs});
  auto base = base_from_known_versions(c.path, c.ours, c.theirs, known);
  if (!base) return std::nullopt;
  return merge_three_way(c.path, utils::as_bytes(*base), utils::as_bytes(c.ours), utils::as_bytes(c.theirs));
}

TEST(KnownVersionsBase, TheSideHoldingAValueTheOtherKnewLoses) {
  // In the first case the version before theirs holds 'old', so the base gets k = 'old' and
  // theirs's 'new' wins. With the same text known only to ours, nothing backs either side, k is
  // left out of the base, and ours stays with one conflict. When each side's value is known to the
  // other, the two proofs cancel, with the same outcome.
  const std::vector<Case> cases = {
      {"theirs replaced the value ours still holds",
       "a.toml",
       "k = 'old'\nmine = 1\n",
       "k = 'new'\n",
       {{"k = 'old'\n", false, true}},
       "k = 'new'\nmine = 1\n",
       0},
      {"theirs removed the key ours still holds",
       "a.toml",
       "k = 'old'\nmine = 1\n",
       "other = 2\n",
       {{"k = 'old'\nother = 2\n", false, true}},
       "mine = 1\nother = 2\n",
       0},
      {"ours replaced the value theirs still holds",
       "a.toml",
       "k = 'new'\n",
       "k = 'old'\nx = 3\n",
       {{"k = 'old'\n", true, false}},
       "k = 'new'\nx = 3\n",
       0},
      {"a version only ours descends from proves nothing about ours",
       "a.toml",
       "k = 'old'\n",
       "k = 'new'\n",
       {{"k = 'old'\n", true, false}},
       "k = 'old'\n",
       1},
      {"a key missing on one side is no proof of a removal",
       "a.toml",
       "k = 'mine'\n",
       "other = 2\n",
       {{"other = 2\n", false, true}},
       "k = 'mine'\nother = 2\n",
       0},
      {"ours removed a key it knew with theirs's value",
       "a.toml",
       "k = 'mine'\n",
       "other = 2\n",
       {{"other = 2\n", true, false}},
       "k = 'mine'\n",
       0},
      {"each side's value known to the other tells nothing",
       "a.toml",
       "k = 'a'\n",
       "k = 'b'\n",
       {{"k = 'a'\n", false, true}, {"k = 'b'\n", true, false}},
       "k = 'a'\n",
       1},
      {"nothing known merges as without a base", "a.toml", "k = 'a'\n", "k = 'b'\nx = 1\n", {}, "k = 'a'\nx = 1\n", 1},
      {"theirs changed a row ours still holds",
       "w.dict.yaml",
       "w\tc\t1\told\nmine\tm\t1\n",
       "w\tc\t1\tnew\n",
       {{"w\tc\t1\told\n", false, true}},
       "w\tc\t1\tnew\nmine\tm\t1\n",
       0},
      {"theirs removed a row ours still holds",
       "w.dict.yaml",
       "w\tc\t1\told\nmine\tm\t1\n",
       "x\tx\t1\n",
       {{"w\tc\t1\told\nx\tx\t1\n", false, true}},
       "mine\tm\t1\nx\tx\t1\n",
       0},
      {"ours changed a row theirs still holds",
       "w.dict.yaml",
       "w\tc\t1\tnew\n",
       "w\tc\t1\told\n",
       {{"w\tc\t1\told\n", true, true}},
       "w\tc\t1\tnew\n",
       0},
      {"differing heads with nothing known stay a conflict",
       "w.dict.yaml",
       "---\nname: a\n...\nw\tc\n",
       "---\nname: b\n...\nw\tc\n",
       {},
       "---\nname: a\n...\nw\tc\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_with_known(c);
    // A missing base would end the test here too, since merge_with_known then returns nothing.
    ASSERT_TRUE(merged);
    // Compared as tables, so that key order and quoting don't matter.
    if (c.path.ends_with(".toml"))
      EXPECT_EQ(toml::parse(merged->text), toml::parse(c.merged));
    else
      EXPECT_EQ(merged->text, c.merged);
    EXPECT_EQ(merged->conflicts.size(), c.conflicts);
  }
}

TEST(KnownVersionsBase, FilesThatDoNotMergeHaveNone) {
  std::vector<KnownVersion> known = {{"a", true, true}};
  EXPECT_FALSE(base_from_known_versions("notes.txt", "a", "b", known));
  // The suffix is accepted here, but ours has a key without a value, which is not valid TOML.
  EXPECT_FALSE(base_from_known_versions("a.toml", "k = ", "k = 1", known));
}

}  // namespace
}  // namespace drel::sync
