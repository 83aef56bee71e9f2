/*
 * Pins down which relative paths are accepted, how a path below a folder is cut down to its
 * relative part, and that joining appends the segments in order.
 */
#include "sync/local/relative_path.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

TEST(SafeRelativePath, RefusesEscapesAndOddCharacters) {
  // The NUL case needs its explicit length, since a plain literal would end at "a" and be
  // accepted. The literal after it is split in two so that the "b" is not read as part of the hex
  // escape.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "/a", "a/", "a//b", "./a", "a/../b", "..", "a\\b", "c:x", "a:b.txt", std::string_view("a\0b", 3),
           "a\x01"
           "b",
           "tab\there", "line\nfeed"}) {
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  }
  // Dots inside a longer name are fine, and 0x7f lies outside the refused control range below
  // 0x20.
  for (std::string_view good : {"a/.b", "a..b", "data/x y.txt", "词库/用户.dict.yaml", "a\x7f"}) {
    EXPECT_TRUE(is_safe_relative_path(good)) << good;
  }
}

TEST(UserRelativePath, OnlyPlainNamesBelowTheFolder) {
  EXPECT_EQ(user_relative_path("/u/root", "/u/root/a/b.txt"), "a/b.txt");
  EXPECT_EQ(user_relative_path("/u/root/", "/u/root/a"), "a");
  EXPECT_EQ(user_relative_path("/u/root", "/u/root"), std::nullopt);
  // A folder name that merely begins like the root's must not count as being below it.
  EXPECT_EQ(user_relative_path("/u/root", "/u/rootx/a"), std::nullopt);
  EXPECT_EQ(user_relative_path("/u/root", "/u/other/a"), std::nullopt);
  EXPECT_EQ(user_relative_path("/u/root", "/u/root/../x"), std::nullopt);
  EXPECT_EQ(user_relative_path("/u/root", "/u/root/a/./b"), std::nullopt);
  EXPECT_EQ(user_relative_path("/u/root", "/u/root/bad\xff"), std::nullopt);
}

TEST(JoinRelativePath, AppendsEachSegment) {
  EXPECT_EQ(join_relative_path("/u", "data/main/user.dict.yaml"), std::filesystem::path("/u/data/main/user.dict.yaml"));
}

}  // namespace
}  // namespace drel::sync_service
