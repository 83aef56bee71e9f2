/*
 * Checks when holders share one map and when a change splits them. shares_with shows whether a
 * copy was made, and the other holder's contents show that the change stayed private.
 */
#include "drel-sync/shared_file_map.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

FileMap two_files() {
  FileMap files;
  files["a.txt"] = Entry{.hash = ContentHash::from_text(std::string(64, 'a')), .lamport = 1, .device = "pc-a"};
  files["b.txt"] = Entry{.hash = ContentHash::from_text(std::string(64, 'b')), .lamport = 2, .device = "pc-a"};
  return files;
}

TEST(SharedFileMap, ACopyReadsTheSameMapUntilOneHolderChangesIt) {
  SharedFileMap held = two_files();
  SharedFileMap reader = held;
  EXPECT_TRUE(reader.shares_with(held));
  // operator[] goes through edit(), which sees two owners and copies first, so "c.txt" lands in
  // held's copy alone.
  held["c.txt"].deleted = true;
  EXPECT_FALSE(reader.shares_with(held));
  EXPECT_EQ(reader, two_files());
  EXPECT_EQ(held.size(), 3u);
}

TEST(SharedFileMap, ChangesThatChangeNothingCopyNothing) {
  SharedFileMap held = two_files();
  const SharedFileMap reader = held;
  // No key matches, so erase_if returns before it reaches edit(); erase likewise looks the key up
  // first.
  EXPECT_EQ(held.erase_if([](const auto& item) { return item.first.starts_with("groups/"); }), 0u);
  EXPECT_EQ(held.erase("missing.txt"), 0u);
  EXPECT_TRUE(reader.shares_with(held));
  EXPECT_EQ(held.erase_if([](const auto& item) { return item.first == "a.txt"; }), 1u);
  EXPECT_FALSE(reader.shares_with(held));
  EXPECT_TRUE(reader.contains("a.txt"));
  EXPECT_FALSE(held.contains("a.txt"));
}

TEST(SharedFileMap, TakingTheMapLeavesOtherHoldersTheirsAndThisOneEmpty) {
  SharedFileMap held = two_files();
  const SharedFileMap reader = held;
  FileMap taken = std::move(held).take();
  // The map had two owners, so take() moved out a fresh copy and left reader's map whole.
  EXPECT_EQ(taken, two_files());
  EXPECT_EQ(reader, two_files());
  EXPECT_TRUE(held.empty());  // NOLINT(bugprone-use-after-move): taking leaves it empty by contract
  SharedFileMap moved_from = two_files();
  SharedFileMap moved_to = std::move(moved_from);
  // Moving the holder nulls its pointer, and a null pointer reads as the static empty map.
  EXPECT_TRUE(moved_from.empty());  // NOLINT(bugprone-use-after-move): as a moved-from FileMap
  EXPECT_EQ(moved_to.size(), 2u);
}

}  // namespace
}  // namespace drel::sync
