#include "extension_host/texts.h"

#include <gtest/gtest.h>

namespace drel::ext_host::texts {
namespace {

TEST(Fill, MarksAndValuesThatDoNotPairUp) {
  EXPECT_EQ(fill("扩展 {} 退出: {}", "a", "b"), "扩展 a 退出: b");
  // A mark without a value stays as written; a value without a mark is left out.
  EXPECT_EQ(fill("{} and {}", "a"), "a and {}");
  EXPECT_EQ(fill("{}", "a", "b"), "a");
  EXPECT_EQ(fill("", "a", "b"), "");
  EXPECT_EQ(fill("no marks", "a"), "no marks");
}

}  // namespace
}  // namespace drel::ext_host::texts
