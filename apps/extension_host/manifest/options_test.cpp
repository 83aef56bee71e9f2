/*
 * Pins the resolution of option values, the id rule and the number format. The resolution tests
 * compare compact JSON text, so they also fix the type and the key order of the result.
 */
#include "extension_host/manifest/options.h"

#include <gtest/gtest.h>

namespace drel::ext_host {
namespace {

// Declared in the order z-size, style, on, while the expected texts list the keys sorted.
std::vector<OptionSpec> sample() {
  return {
      OptionSpec{"z-size", "", "", option_kind::Number{50, 0, 100, std::nullopt}},
      OptionSpec{"style", "", "", option_kind::Choice{"a", {{"a", ""}, {"b", ""}}}},
      OptionSpec{"on", "", "", option_kind::Bool{true}},
  };
}

TEST(ResolveOptions, TakesUsableValuesAndDefaultsTheRest) {
  // One case for each outcome: 250 is clamped to 100.0, "B" is not listed and gives the default
  // "a", false is taken, and the undeclared "extra" vanishes.
  JsonMap core{{"z-size", 250}, {"style", "B"}, {"on", false}, {"extra", 1}};
  JsonMap values = resolve_option_values(sample(), core);
  EXPECT_EQ(utils::json::dump_compact(JsonValue(values)), R"({"on":false,"style":"a","z-size":100.0})");
  // A wrong JSON type is not converted: the string "7" gives the default 50.0, not 7.
  JsonMap wrong{{"z-size", "7"}, {"style", 1}, {"on", "true"}};
  EXPECT_EQ(utils::json::dump_compact(JsonValue(resolve_option_values(sample(), wrong))),
            R"({"on":true,"style":"a","z-size":50.0})");
  JsonMap low{{"z-size", -3}, {"style", "b"}};
  EXPECT_EQ(utils::json::dump_compact(JsonValue(resolve_option_values(sample(), low))),
            R"({"on":true,"style":"b","z-size":0.0})");
  EXPECT_TRUE(resolve_option_values({}, core).empty());
}

TEST(ResolveOptions, InfiniteBoundsGiveNull) {
  std::vector<OptionSpec> specs{OptionSpec{"n", "", "", option_kind::Number{0, -INFINITY, INFINITY, std::nullopt}}};
  JsonMap core{{"n", 1e308 * 10}};  // not representable in JSON; pick the bound through a huge value
  JsonMap huge{{"n", 1e308}};
  EXPECT_EQ(resolve_option_values(specs, huge).at("n"), JsonValue(1e308));
  // The default itself is infinite here, so with no given value the result has to become null.
  std::vector<OptionSpec> inf_default{
      OptionSpec{"n", "", "", option_kind::Number{INFINITY, 0, INFINITY, std::nullopt}}};
  EXPECT_TRUE(resolve_option_values(inf_default, {}).at("n").is_null());
}

TEST(ExtensionId, Rule) {
  EXPECT_TRUE(is_valid_extension_id("a-b_9"));
  // 64 and 65 characters are the two sides of the length limit.
  EXPECT_TRUE(is_valid_extension_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_extension_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_extension_id(""));
  EXPECT_FALSE(is_valid_extension_id("Ab"));
  EXPECT_FALSE(is_valid_extension_id("a.b"));
}

TEST(OptionNumber, Formatting) {
  EXPECT_EQ(format_option_number(150), "150");
  EXPECT_EQ(format_option_number(0.5), "0.5");
  EXPECT_EQ(format_option_number(-INFINITY), "-inf");
  EXPECT_EQ(format_option_number(1e20), "100000000000000000000");
}

}  // namespace
}  // namespace drel::ext_host
