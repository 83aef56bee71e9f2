#include "drel-sync/merge/three_way.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Files merged neither by row nor by key: a note, bytes that are not text under a
// dictionary's name, and a settings file whose text does not read.
struct WholeFileCase {
  const char* name;
  std::string path;
  std::optional<std::string> base;
  std::string ours;
  std::string theirs;
  std::optional<std::string> merged;  // none: the round keeps a conflict copy
};

class WholeFileMerge : public ::testing::TestWithParam<WholeFileCase> {};

TEST_P(WholeFileMerge, MergesOnlyWhenOneSideIsStillTheBase) {
  const WholeFileCase& c = GetParam();
  std::optional<utils::ByteView> base;
  if (c.base) base = utils::as_bytes(*c.base);
  auto result = merge_three_way(c.path, base, utils::as_bytes(c.ours), utils::as_bytes(c.theirs));
  if (!c.merged) {
    EXPECT_FALSE(result);
    return;
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, *c.merged);
  EXPECT_TRUE(result->conflicts.empty());
  EXPECT_EQ(result->both_changed, 0u);
}

const std::string kNotText = std::string("\xff\xfe", 2) + "x";
const std::string kOtherNotText = std::string("\xff\xfe", 2) + "y";

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeFileMerge,
    ::testing::Values(
        WholeFileCase{"OnlyTheirsChanged", "notes/n.txt", "one\n", "one\n", "two\n", "two\n"},
        WholeFileCase{"OnlyOursChanged", "notes/n.txt", "one\n", "two\n", "one\n", "two\n"},
        WholeFileCase{"BothChanged", "notes/n.txt", "one\n", "two\n", "three\n", std::nullopt},
        WholeFileCase{"NoBase", "notes/n.txt", std::nullopt, "two\n", "three\n", std::nullopt},
        WholeFileCase{"EmptyBaseBothChanged", "notes/n.txt", "", "two\n", "three\n", std::nullopt},
        WholeFileCase{"NotTextOnlyTheirsChanged", "w.dict.yaml", kNotText, kNotText, kOtherNotText, kOtherNotText},
        WholeFileCase{"NotTextOnlyOursChanged", "w.dict.yaml", "a\tb\t1\n", kNotText, "a\tb\t1\n", kNotText},
        WholeFileCase{"NotTextBothChanged", "w.dict.yaml", "a\tb\t1\n", kNotText, kOtherNotText, std::nullopt},
        WholeFileCase{"UnreadableOnlyTheirsChanged", "c.toml", "[ 1, 3 ]", "[ 1, 3 ]", kNotText, kNotText},
        WholeFileCase{"UnreadableItself", "c.toml", "[ 1, 3 ]", "[ 1, 3 ]", "[ 1, 3 ]", "[ 1, 3 ]"},
        WholeFileCase{"UnreadableBothChanged", "c.toml", "[ 1, 3 ]", "[ 1, 4 ]", "[ 1, 5 ]", std::nullopt}),
    [](const ::testing::TestParamInfo<WholeFileCase>& info) { return std::string(info.param.name); });

// A deletion made from `base` against `live`, a version made from `base` that it never saw.
struct DeletionCase {
  const char* name;
  std::string path;
  std::string base;
  std::string live;
  LeftByDeletion::Kind kind;
  std::string left;  // what stays: a dictionary's head alone, or nothing, when Nothing
};

class OverDeletion : public ::testing::TestWithParam<DeletionCase> {};

TEST_P(OverDeletion, KeepsOnlyWhatTheLiveVersionChanged) {
  const DeletionCase& c = GetParam();
  LeftByDeletion result = merge_over_deletion(c.path, utils::as_bytes(c.base), utils::as_bytes(c.live));
  EXPECT_EQ(result.kind, c.kind);
  EXPECT_EQ(result.text, c.left);
}

const std::string kHead = "---\nname: w\n...\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OverDeletion,
    ::testing::Values(
        // Another device took the deleted version in and changed one row: that row alone stays.
        DeletionCase{"DictionaryRowChanged", "w.dict.yaml", kHead + "a\tx\t1\nb\ty\t1\n", kHead + "a\tx\t1\nb\ty\t5\n",
                     LeftByDeletion::Kind::Left, kHead + "b\ty\t5\n"},
        DeletionCase{"DictionaryRowAdded", "w.dict.yaml", kHead + "a\tx\t1\n", kHead + "a\tx\t1\nc\tz\t1\n",
                     LeftByDeletion::Kind::Left, kHead + "c\tz\t1\n"},
        // Rows only removed, or nothing changed: the deletion saw every row there is.
        DeletionCase{"DictionaryRowRemoved", "w.dict.yaml", kHead + "a\tx\t1\nb\ty\t1\n", kHead + "a\tx\t1\n",
                     LeftByDeletion::Kind::Nothing, kHead},
        DeletionCase{"DictionaryUnchanged", "w.dict.yaml", kHead + "a\tx\t1\n", kHead + "a\tx\t1\n",
                     LeftByDeletion::Kind::Nothing, kHead},
        DeletionCase{"TomlKeyChanged", "c.toml", "a = 1\nb = 2\n", "a = 1\nb = 3\n", LeftByDeletion::Kind::Left,
                     "b = 3"},
        DeletionCase{"TomlKeyRemoved", "c.toml", "a = 1\nb = 2\n", "a = 1\n", LeftByDeletion::Kind::Nothing, ""},
        DeletionCase{"TomlUnreadable", "c.toml", "a = 1\n", "[ 1, 3 ]", LeftByDeletion::Kind::Unmergeable, ""},
        DeletionCase{"Note", "notes/n.txt", "one\n", "two\n", LeftByDeletion::Kind::Unmergeable, ""},
        DeletionCase{"NotText", "w.dict.yaml", kHead, kNotText, LeftByDeletion::Kind::Unmergeable, ""}),
    [](const ::testing::TestParamInfo<DeletionCase>& info) { return std::string(info.param.name); });

// Only a dictionary that is text and a TOML file that parses are read item by item; other
// files merge whole whatever they hold.
TEST(MergeReads, SettingsFilesThatReadAndAnyOtherFile) {
  EXPECT_TRUE(merge_reads("a.toml", utils::as_bytes("a = 1\n")));
  EXPECT_FALSE(merge_reads("a.toml", utils::as_bytes("a = 1\nb = [\n")));
  EXPECT_FALSE(merge_reads("a.toml", utils::as_bytes("a = \"\xff\"\n")));
  EXPECT_TRUE(merge_reads("u.dict.yaml", utils::as_bytes("x\tx\t1\n")));
  EXPECT_FALSE(merge_reads("u.dict.yaml", utils::as_bytes("x\t\xff\t1\n")));
  EXPECT_TRUE(merge_reads("notes.txt", utils::as_bytes("b = [\xff")));
}

}  // namespace
}  // namespace drel::sync
