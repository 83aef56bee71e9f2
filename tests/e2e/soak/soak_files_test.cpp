/*
 * Runs the soak's parsing, rendering, value ids and path mapping on short literal texts, with no
 * devices or syncing involved. The cases share no state, and the three kinds of file are each
 * followed from text to parsed items.
 */
#include "soak_files.h"

#include <gtest/gtest.h>

namespace drel::soak {
namespace {

TEST(SoakFiles, KindsComeFromTheName) {
  EXPECT_EQ(kind_of("a/b.dict.yaml"), FileKind::Dict);
  EXPECT_EQ(kind_of("shared/x.toml"), FileKind::Toml);
  EXPECT_EQ(kind_of("notes/x.txt"), FileKind::Note);
}

TEST(SoakFiles, ADictionaryKeepsItsHeadAndRows) {
  const std::string text = dict_head("w.dict.yaml") + "abc\tcabc\t12\nxyz\tcxyz\t7\n";
  FileText file = parse_file(FileKind::Dict, text);
  ASSERT_EQ(file.items.size(), 2u);
  EXPECT_EQ(value_id(file.kind, file.items[0]), "abc=12");
  EXPECT_TRUE(file.strange.empty());
  EXPECT_EQ(render_file(file), text);
}

TEST(SoakFiles, TomlReadsEitherQuoteAndFlagsWhatItCannotRead) {
  FileText file = parse_file(FileKind::Toml, "a = \"x1\"\n\n# note\nb='y2'\n[table]\n");
  ASSERT_EQ(file.items.size(), 2u);
  EXPECT_EQ(file.items[1].key, "b");
  EXPECT_EQ(file.items[1].value, "y2");
  EXPECT_EQ(file.strange, std::vector<std::string>{"[table]"});
  // Rendering normalises: the blank line, the comment and [table] are gone and b's single quotes
  // became double, so a TOML text need not survive a round trip byte for byte.
  EXPECT_EQ(render_file(file), "a = \"x1\"\nb = \"y2\"\n");
}

TEST(SoakFiles, ANoteIsOneValue) {
  FileText file = parse_file(FileKind::Note, "tok\n");
  ASSERT_EQ(file.items.size(), 1u);
  EXPECT_EQ(value_id(file.kind, file.items[0]), "tok");
  EXPECT_TRUE(parse_file(FileKind::Note, "").items.empty());
}

TEST(SoakFiles, CopiesMapBackToTheirFile) {
  EXPECT_EQ(copy_original("own/x.conflict-pc-a-2026-01-01.toml"), "own/x.toml");
  // The counter -2 goes with the conflict mark, while the double extension stays whole.
  EXPECT_EQ(copy_original("w.conflict-pc-b-2026-01-01-2.dict.yaml").value_or(""), "w.dict.yaml");
  EXPECT_FALSE(copy_original("own/x.toml"));
}

}  // namespace
}  // namespace drel::soak
