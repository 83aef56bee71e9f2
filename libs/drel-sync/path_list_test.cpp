/*
 * Holds the list against a plain vector of strings, which serves as the model for content, order,
 * size and sorting. Cases with repeats, empty paths and multi-byte names check that a path's
 * bounds come from its place and not from its bytes.
 */
#include "drel-sync/path_list.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

using Strings = std::vector<std::string>;

// Copies the views into strings, so the result no longer depends on the list.
Strings texts_of(const PathList& list) { return Strings(list.begin(), list.end()); }

TEST(PathList, ReadsAsTheTextsPushedInTheirOrder) {
  const std::string long_path = std::string(300, 'x') + "/" + std::string(5000, 'y');
  struct Case {
    const char* what;
    Strings paths;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one", {"a.txt"}},
      {"many, repeats and an empty text kept", {"b/c", "a", "", "b/c", "ä/日本.txt"}},
      {"long beside short", {"a", long_path, "b"}},
  };
  for (const Case& c : cases) {
    PathList list;
    for (const std::string& path : c.paths) list.push_back(path);
    EXPECT_EQ(texts_of(list), c.paths) << c.what;
    EXPECT_EQ(list.size(), c.paths.size()) << c.what;
    EXPECT_EQ(list.empty(), c.paths.empty()) << c.what;
    EXPECT_TRUE(list == c.paths) << c.what;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      EXPECT_EQ(list[i], c.paths[i]) << c.what << " at " << i;
      bytes += c.paths[i].size();
    }
    EXPECT_EQ(list.text_size(), bytes) << c.what;
  }
}

TEST(PathList, SortsInByteOrderLikeStrings) {
  // Bytes above 0x7f come after ASCII, "/" before letters, a prefix before what extends it.
  Strings paths{"b", "a/b", "a-b", "a", "日本", "Z", "a/b/c", "ab", "a"};
  PathList list;
  for (const std::string& path : paths) list.push_back(path);
  list.sort();
  // std::string compares its bytes as unsigned, so sorting the model gives the byte order expected
  // of the list.
  std::ranges::sort(paths);
  EXPECT_EQ(texts_of(list), paths);
  EXPECT_TRUE(std::ranges::is_sorted(list));
  EXPECT_TRUE(std::ranges::binary_search(list, std::string_view("a-b")));
  // "a/" begins two of the paths but is none of them, so a match on a prefix would show here.
  EXPECT_FALSE(std::ranges::binary_search(list, std::string_view("a/")));
}

TEST(PathList, PathsStayReadableWhileTheListGrowsPastItsRoom) {
  PathList list;
  // Room for two paths of four bytes in all. The first path, "d0/f0", already takes five, so the
  // text has to grow at once and the places soon after.
  list.reserve(2, 4);
  Strings expected;
  for (int i = 0; i < 1000; ++i) {
    expected.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
    list.push_back(expected.back());
  }
  EXPECT_EQ(texts_of(list), expected);
}

TEST(PathList, ComparesByItsTexts) {
  const PathList ab{"a", "b"};
  EXPECT_EQ(ab, (PathList{"a", "b"}));
  // The same bytes split otherwise are other paths.
  EXPECT_FALSE(ab == (PathList{"ab", ""}));
  EXPECT_FALSE(ab == (PathList{"a"}));
  EXPECT_FALSE(ab == (Strings{"b", "a"}));
  EXPECT_EQ(PathList{}, PathList{});
}

}  // namespace
}  // namespace drel::sync
