#include "drel-sync/engine/scanned_paths.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

using Strings = std::vector<std::string>;

// Longer than a string keeps in itself, so a path let go too early is a read of freed room.
const Strings kPaths = {"a folder with a long name/first file.txt", "b.txt", "c/a path long enough to be on the heap"};

TEST(ScannedPaths, AHeldListGivesEachPathOnceInOrderWhileItIsShown) {
  ScannedPaths paths(kPaths);
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths.bytes(), kPaths[0].size() + kPaths[1].size() + kPaths[2].size());
  Strings seen;
  for (std::string_view path : paths) seen.emplace_back(path);
  EXPECT_EQ(seen, kPaths);
  EXPECT_EQ(paths.next(), std::nullopt);
  EXPECT_EQ(paths.next(), std::nullopt);
  EXPECT_EQ(paths.size(), 3u);  // in all, not what is left
}

TEST(ScannedPaths, TheRestIsWhatWasNotReadYet) {
  ScannedPaths paths(kPaths);
  EXPECT_EQ(paths.next(), kPaths[0]);
  EXPECT_EQ(paths.rest(), (Strings{kPaths[1], kPaths[2]}));
  EXPECT_EQ(paths.rest(), Strings{});
  EXPECT_EQ(ScannedPaths().rest(), Strings{});
}

TEST(ScannedPaths, ASourceIsReadUntilItGivesNone) {
  int calls = 0;
  ScannedPaths paths(
      [&, at = 0]() mutable -> std::optional<std::string_view> {
        ++calls;
        if (at == 2) return std::nullopt;
        return kPaths[at++];
      },
      2, 7);
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths.bytes(), 7u);
  EXPECT_EQ(paths.rest(), (Strings{kPaths[0], kPaths[1]}));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace drel::sync
