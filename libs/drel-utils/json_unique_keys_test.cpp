#include "drel-utils/json_unique_keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drel::utils::json {
namespace {

// Keys in byte order, out of it, and repeated at each level: the parse refuses what the
// default parse_strict refuses, with the same text (place included), and builds the same value.
TEST(ParsePiecesRefusingRepeats, RefusesWhatTheStrictParseRefuses) {
  std::string many = "{";
  for (int i = 0; i < 300; ++i) many += "\"k" + std::to_string(1000 + i) + "\":" + std::to_string(i) + ",";
  const std::vector<std::string> texts = {
      R"({"a":1,"b":{"c":2,"d":[{"e":1},{"e":2}]}})",
      R"({"b":1,"a":2,"c":3})",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1,"x":2}})",
      R"([{"x":1},{"x":1,"y":2,"x":3}])",
      R"({"a":{"k":1},"b":{"k":1}})",
      "{\"\xe5\xae\xb6\":1,\n\"\xe5\xae\xb6\":2}",
      many + "\"k1000\":1}",
      many + "\"k1299\":1}",
      many + "\"k0\":1,\"k1150\":1}",
      many + "\"k9\":1}",
      R"({"a":1,"a")",
      "\xEF\xBB\xBF{\"a\":1,\"a\":2}",
      "\xEF\xBB\xBF[{\"a\":1,\"a\":2}]",
      std::string("{\"a\":1}\0{\"a\":2}", 15),
  };
  for (const std::string& text : texts) {
    const auto whole = parse_strict(text);
    TreeBuilder builder(true, nullptr);
    bool given = false;
    const auto parsed = parse_pieces_refusing_repeats(
        [&]() -> std::string_view {
          if (given) return {};
          given = true;
          return text;
        },
        builder);
    ASSERT_EQ(parsed.has_value(), whole.has_value()) << text;
    if (whole)
      EXPECT_EQ(builder.take(), *whole) << text;
    else
      EXPECT_EQ(parsed.error().text(), whole.error().text()) << text;
  }
}

}  // namespace
}  // namespace drel::utils::json
