/*
 * Checks how group names map to table files, which groups a user folder is found to hold, and what
 * loading does with tables that are missing, broken or empty. Most cases write small files into a
 * fresh temporary folder and call the library on them. Lenient loading answers on three levels: an
 * error when the file cannot be read, an empty optional plus a warning when the group is to be
 * skipped, and a table otherwise. The cursor and frame readers are run over the same texts and
 * must agree.
 */
#include "drel-sync/learn/table_files.h"

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

using utils::testing::TempFolder;

// Keeps the order of the groups, so comparing its result also pins the order in which discovery
// lists them.
std::vector<std::string> names(const std::vector<LearnGroup>& groups) {
  std::vector<std::string> out;
  for (const LearnGroup& g : groups) out.push_back(g.name);
  return out;
}

TEST(TableFiles, GroupNamesAndTheirFiles) {
  EXPECT_EQ(group_table_file("completion"), (GroupTable{LearnKind::Completion, "completion.table.yaml"}));
  EXPECT_EQ(group_table_file("pinyin/temp"), (GroupTable{LearnKind::Temp, "pinyin/temp.dict.yaml"}));
  EXPECT_EQ(group_table_file("wubi/assoc"), (GroupTable{LearnKind::Assoc, "wubi/assoc.table.yaml"}));
  // A valid name here is "completion", or one folder and a known kind around a single slash.
  // "pinyin" has no slash, "pinyin/temp/x" has two, "/temp" has an empty folder, and the last one
  // has a backslash in it.
  for (std::string_view bad : {"pinyin", "pinyin/other", "pinyin/temp/x", "../temp", "/temp", "./freq", "a\\b/temp"}) {
    EXPECT_EQ(group_table_file(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(table_file_path("/u", "pinyin/temp.dict.yaml"), std::filesystem::path("/u/data/pinyin/temp.dict.yaml"));
}

TEST(TableFiles, DiscoveryLeavesOutNamesThatAreNoTableFolders) {
  TempFolder folder;
  for (std::string name :
       {"pinyin", "wubi", ".hidden", "trail.", " lead", "a:b", "stats", "charsets", "q\"x", "ctl\x01"}) {
    std::filesystem::create_directories(folder.path() / "data" / name);
  }
  // A plain file under data must not be taken for a table folder.
  folder.put("data/plainfile", "x");
  EXPECT_EQ(names(list_local_learn_tables(folder.path(), true, true)),
            (std::vector<std::string>{"completion", "pinyin/assoc", "pinyin/freq", "pinyin/temp", "wubi/assoc",
                                      "wubi/freq", "wubi/temp"}));
  // The two flags work separately: without the first only completion is left, and without the
  // second completion drops out, so entry 0 below is pinyin/assoc.
  EXPECT_EQ(names(list_local_learn_tables(folder.path(), false, true)), std::vector<std::string>{"completion"});
  EXPECT_EQ(list_local_learn_tables(folder.path(), true, false)[0].path,
            folder.path() / "data/pinyin/assoc.table.yaml");
  EXPECT_TRUE(list_local_learn_tables(folder.path() / "missing", true, false).empty());
}

TEST(TableFiles, LenientLoading) {
  TempFolder folder;
  // One list serves the loads up to the comparison below, which therefore also proves that the
  // missing file added no warning.
  std::vector<std::string> warnings;
  auto missing = load_table_lenient("pinyin/freq", LearnKind::Freq, folder.path() / "none.yaml", warnings);
  // The outer value says that reading went well, the inner one that there is a table to use. A
  // missing file counts as an empty table.
  ASSERT_TRUE(missing && *missing);
  EXPECT_TRUE((*missing)->text.empty());
  EXPECT_TRUE((*missing)->table.rows.empty());

  folder.put("bad.yaml", "no head\n");
  auto bad = load_table_lenient("pinyin/freq", LearnKind::Freq, folder.path() / "bad.yaml", warnings);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  // The only row has one field where three columns are declared, so no row is left and the group
  // is skipped instead of passing for empty.
  folder.put("allbad.yaml", "---\ncolumns: [code, text, count]\n...\nx\n");
  auto all_bad = load_table_lenient("wubi/freq", LearnKind::Freq, folder.path() / "allbad.yaml", warnings);
  ASSERT_TRUE(all_bad);
  EXPECT_FALSE(*all_bad);
  // One byte that is not UTF-8 condemns the whole file, not just its row.
  folder.put("latin1.yaml", "---\ncolumns: [code, text, count]\n...\nni\t\xE9\t1\n");
  auto latin1 = load_table_lenient("x/freq", LearnKind::Freq, folder.path() / "latin1.yaml", warnings);
  ASSERT_TRUE(latin1);
  EXPECT_FALSE(*latin1);
  EXPECT_EQ(warnings, (std::vector<std::string>{"pinyin/freq 无法解析，本轮跳过: 贡献文件格式错误：缺少 YAML 头",
                                                "wubi/freq 全是坏行，本轮跳过",
                                                "x/freq 无法解析，本轮跳过: 贡献文件格式错误：不是 UTF-8"}));

  // A head without rows is a valid empty table, unlike the file above whose rows are all bad.
  folder.put("empty.yaml", "---\ncolumns: [code, text, count]\n...\n");
  auto empty = load_table_lenient("e/freq", LearnKind::Freq, folder.path() / "empty.yaml", warnings);
  ASSERT_TRUE(empty && *empty);
  // A folder in the file's place exists but cannot be read as a file, which gives the outer error
  // and not a skip.
  std::filesystem::create_directories(folder.path() / "dir.yaml");
  auto unreadable = load_table_lenient("d/freq", LearnKind::Freq, folder.path() / "dir.yaml", warnings);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("读取 ")) << unreadable.error();
}

// The cursor that walks a table's rows tells what the lenient load would warn of, as the frame
// read over every row does.
TEST(TableFiles, ACursorOnTheTextWarnsAsTheLenientLoadDoes) {
  const std::string head = "---\ncolumns: [code, text, count]\n...\n";
  // Declares "#" in the head, so that rows beginning with # are tried both with and without this
  // setting.
  const std::string marked = "---\ncolumns: [code, text, count]\ncomment: \"#\"\n...\n";
  const std::string texts[] = {
      "",
      " \n\n",
      "no head\n",
      head,
      head + "x\n",
      head + "x\n\ny\tz\n",
      head + "# only a comment\n",
      head + "# a comment\nx\n",
      head + "x\nni\t你\t1\n",
      head + "ni\t你\t1\nx\n",
      head + "ni\t你\tmany\n",
      head + "ni\t你\t1\r\nhao\t好\t2\r\n",
      head + "ni\t\xE9\t1\n",
      marked + "#\t你\t1\n",
      marked + "#\tx\n",
      marked + "# note\n",
  };
  for (const LearnKind kind : {LearnKind::Freq, LearnKind::Temp}) {
    for (const std::string& text : texts) {
      std::vector<std::string> by_frame;
      std::vector<std::string> by_cursor;
      const auto framed = table_frame_lenient("g/freq", kind, text, by_frame);
      const bool frame = framed.has_value();
      const bool cursor = table_cursor_lenient("g/freq", TableRowCursor::open(kind, text), by_cursor);
      EXPECT_EQ(cursor, frame) << text;
      EXPECT_EQ(by_cursor, by_frame) << text;
      std::vector<std::string> by_load;
      auto loaded = parse_table_lenient("g/freq", kind, text, by_load);
      // Has to stop the test on a mismatch, because the lines below dereference both results after
      // checking only one.
      ASSERT_EQ(loaded.has_value(), frame) << text;
      if (!loaded) continue;
      // The frame is read without keeping rows, so they are dropped here before the rest of the
      // table is compared.
      loaded->table.rows.clear();
      EXPECT_EQ(framed->table, loaded->table) << text;
      EXPECT_EQ(framed->text, loaded->text) << text;
    }
  }
}

TEST(TableFiles, SyncMarkOfAGroupTable) {
  TempFolder folder;
  EXPECT_EQ(read_table_sync_mark(folder.path(), "pinyin/temp"), std::nullopt);
  // The mark is unquoted in the YAML and must still come back as the text 00ff, with its leading
  // zeros.
  folder.put("data/pinyin/temp.dict.yaml", "---\ncolumns: [code, text, count]\ndrel: {sync: 00ff}\n...\n");
  EXPECT_EQ(read_table_sync_mark(folder.path(), "pinyin/temp"), "00ff");
  // This name maps to no table file, which reads as having no mark.
  EXPECT_EQ(read_table_sync_mark(folder.path(), "nogroup"), std::nullopt);
}

}  // namespace
}  // namespace drel::sync
