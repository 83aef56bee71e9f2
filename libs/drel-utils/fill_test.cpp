#include "drel-utils/fill.h"

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

namespace drel::utils {
namespace {

TEST(Fill, MarksAndValuesThatDoNotPairUp) {
  EXPECT_EQ(fill("扩展 {} 退出: {}", "a", "b"), "扩展 a 退出: b");
  // A mark without a value stays as written; a value without a mark is left out.
  EXPECT_EQ(fill("{} and {}", "a"), "a and {}");
  EXPECT_EQ(fill("{}", "a", "b"), "a");
  EXPECT_EQ(fill("", "a", "b"), "");
  EXPECT_EQ(fill("no marks", "a"), "no marks");
  EXPECT_EQ(fill("{} 后面", std::string()), " 后面");
}

TEST(Fill, ValuesAreTakenAsTheyAreNotAsPatterns) {
  // A value holding a mark or braces is text: it is neither filled nor cut.
  EXPECT_EQ(fill("{} / {}", "{}", "x"), "{} / x");
  EXPECT_EQ(fill("名 {}", "{0} {:x} }{"), "名 {0} {:x} }{");
  // Only "{}" is a mark; other braces in the text stay.
  EXPECT_EQ(fill("{x} {} }{", "v"), "{x} v }{");
}

TEST(Fill, NumbersReadAsTheyWouldInALogLine) {
  EXPECT_EQ(fill("帧长 {} 超过上限", std::size_t{4294967295}), "帧长 4294967295 超过上限");
  EXPECT_EQ(fill("{} {} {}", -1, std::uint64_t{18446744073709551615u}, 0), "-1 18446744073709551615 0");
  EXPECT_EQ(fill("{}", 1.5), "1.5");
  EXPECT_EQ(fill("{} {}", true, 'c'), "true c");
}

}  // namespace
}  // namespace drel::utils
