/*
 * Runs as_text_list on small JSON texts and compares the whole result, so a refusal has to match
 * in its wording too.
 */
#include "drel-utils/json_text_list.h"

#include <gtest/gtest.h>

namespace drel::utils::json {
namespace {

TEST(TextList, ReadsStringsInOrderAndRefusesAnythingElse) {
  struct Case {
    const char* json;
    std::expected<std::vector<std::string>, std::string> want;
  };
  // The second case shows that order and repeats are kept. In `["a",1]` the error speaks of the
  // integer item, not of the array around it.
  const Case cases[] = {
      {R"([])", std::vector<std::string>{}},
      {R"(["b","a","b"])", std::vector<std::string>{"b", "a", "b"}},
      {R"("a")", std::unexpected(std::string("invalid type: string, expected a sequence"))},
      {R"({"a":1})", std::unexpected(std::string("invalid type: map, expected a sequence"))},
      {R"(["a",1])", std::unexpected(std::string("invalid type: integer, expected a string"))},
      {R"(null)", std::unexpected(std::string("invalid type: null, expected a sequence"))},
  };
  for (const Case& c : cases) EXPECT_EQ(as_text_list(Value::parse(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace drel::utils::json
