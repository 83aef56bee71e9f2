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

}  // namespace
}  // namespace drel::sync
