/*
 * Compares append_json with dump_compact over values chosen for their edge cases: the largest
 * unsigned number, NaN, control characters, ill-formed UTF-8, empty containers and nesting.
 */
#include "drel-platform/secret_json.h"

#include <cmath>

#include <gtest/gtest.h>

#include "drel-utils/json.h"

namespace drel::platform {
namespace {

using utils::json::Value;

// A reply written into a wiping buffer must read exactly as the generic writer's.
TEST(AppendJson, WritesWhatTheGenericWriterWrites) {
  // The literal after \xff is split because the b would otherwise be read as another hex digit.
  const std::vector<Value> values = {
      Value(nullptr),
      Value(true),
      Value(-12),
      Value(18446744073709551615ull),
      Value(0.1),
      Value(std::nan("")),
      Value("gnzs-3x7q-\"\\\n\x01\x7f-\xe4\xbd\xa0"),
      Value("a\xff"
            "b"),
      Value::array(),
      Value::object(),
      Value{{"link", "drelinput-sync#eyJ2IjoxfQ"}, {"encrypted", false}},
      Value{{"z", Value::array({1, "two", nullptr, Value::object({{"b", 2}, {"a", 1}})})}, {"\xe9\x94\xae\n", "v"}},
  };
  for (const Value& value : values) {
    // Starting with "x" shows that the output is appended, not written over.
    SecretText out = "x";
    append_json(out, value);
    EXPECT_EQ(std::string(out.begin(), out.end()), "x" + utils::json::dump_compact(value));
  }
}

}  // namespace
}  // namespace drel::platform
