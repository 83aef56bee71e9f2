/*
 * Checks append_json_string against both a written-out result and the generic writer's dump of the
 * same text, then checks that append_escaped_utf8 gives the same bytes wherever its text is cut in
 * two.
 */
#include "drel-utils/json_string.h"

#include <gtest/gtest.h>

#include "drel-utils/json.h"

namespace drel::utils::json {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string written;
};

class AppendJsonString : public testing::TestWithParam<Case> {};

TEST_P(AppendJsonString, WritesWhatTheGenericWriterWrites) {
  const Case& c = GetParam();
  std::string out = "x";
  append_json_string(out, c.text);
  EXPECT_EQ(out, "x" + c.written);
  EXPECT_EQ(out.substr(1), OrderedValue(c.text).dump(-1, ' ', false, OrderedValue::error_handler_t::replace));
}

// OtherControls passes its length, 4, because its leading NUL would otherwise end the text at
// once. InvalidByteReplaced splits its literals so that the b is not read as one more hex digit of
// \xff.
INSTANTIATE_TEST_SUITE_P(
    Texts, AppendJsonString,
    testing::Values(Case{"Empty", "", "\"\""}, Case{"Plain", "ni\xe4\xbd\xa0", "\"ni\xe4\xbd\xa0\""},
                    Case{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    Case{"NamedControls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
                    Case{"OtherControls", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
                    Case{"RowLines", "k1\tw\t3\n", "\"k1\\tw\\t3\\n\""},
                    Case{"InvalidByteReplaced",
                         "a\xff"
                         "b",
                         "\"a\xef\xbf\xbd"
                         "b\""},
                    Case{"CutSequenceReplaced", "a\xe4\xbd", "\"a\xef\xbf\xbd\""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(AppendEscapedUtf8, SlicesSplitAnywhereJoinToTheWholeString) {
  const std::string text = "a\t\xe4\xbd\xa0\"\n\\";
  std::string whole;
  append_json_string(whole, text);
  // The text has 8 bytes, and cuts 3 and 4 fall inside the three-byte character. Its halves still
  // join, because bytes from 0x80 up are copied unchanged.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::string sliced = "\"";
    append_escaped_utf8(sliced, std::string_view(text).substr(0, cut));
    append_escaped_utf8(sliced, std::string_view(text).substr(cut));
    sliced += '"';
    EXPECT_EQ(sliced, whole) << cut;
  }
}

}  // namespace
}  // namespace drel::utils::json
