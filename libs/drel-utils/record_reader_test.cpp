#include "drel-utils/record_reader.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace drel::utils::json {
namespace {

// Keys read in an order unlike their byte order: b, a, d, c.
struct Sample {
  std::uint64_t b = 0;
  std::string a;
  bool d = false;
  std::uint64_t c = 0;
};

void read_sample(RecordReader& r, Sample& s) {
  r.required("b", s.b, as_u64);
  r.optional("a", s.a, as_string);
  r.required("d", s.d, as_bool);
  r.required("c", s.c, as_u64);
}

std::string error_of(std::string_view text, ErrorForm form) {
  auto parsed = parse_strict(text);
  if (!parsed) return "unparsed: " + parsed.error().text();
  Sample sample;
  RecordReader r(*parsed, form);
  read_sample(r, sample);
  auto done = r.finish();
  return done ? "ok" : done.error();
}

struct FormCase {
  const char* object;
  const char* first_read_named;
  const char* first_in_object;
};

TEST(RecordReader, ErrorFormsPickAndWordTheirError) {
  const FormCase cases[] = {
      {R"({"b":1,"a":"s","d":true,"c":2,"0":[]})", "ok", "ok"},
      // Two bad values: the first read, or the first key.
      {R"({"b":"x","a":1,"d":true,"c":2})", "invalid type: string, expected u64 (field `b`)",
       "invalid type: integer, expected a string"},
      // A missing key read before a bad value stops the first form only.
      {R"({"a":"s","d":1})", "missing field `b`", "invalid type: integer, expected a boolean"},
      // Of several missing keys the first read counts in both, not the first in byte order.
      {R"({"a":"s"})", "missing field `b`", "missing field `b`"},
      {R"({"b":1,"d":true})", "missing field `c`", "missing field `c`"},
      {R"({"b":-1,"c":true,"d":true})", "invalid type: integer, expected u64 (field `b`)",
       "invalid type: integer, expected u64"},
  };
  for (const FormCase& c : cases) {
    EXPECT_EQ(error_of(c.object, ErrorForm::FirstReadNamed), c.first_read_named) << c.object;
    EXPECT_EQ(error_of(c.object, ErrorForm::FirstInObject), c.first_in_object) << c.object;
  }
}

TEST(RecordReader, ValuesReadWellAreKeptWhateverTheForm) {
  for (ErrorForm form : {ErrorForm::FirstReadNamed, ErrorForm::FirstInObject}) {
    auto parsed = parse_strict(R"({"c":3,"d":true,"b":7})");
    ASSERT_TRUE(parsed);
    Sample sample{.a = "kept"};
    RecordReader r(*parsed, form);
    read_sample(r, sample);
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(sample.b, 7u);
    EXPECT_EQ(sample.a, "kept");
    EXPECT_TRUE(sample.d);
    EXPECT_EQ(sample.c, 3u);
  }
}

TEST(RecordReader, RepeatedKnownKeyIsRefusedAndPlaced) {
  auto document = Document::parse("{\"b\":1,\n\"b\":2,\"d\":true,\"c\":1,\"x\":1,\"x\":2}");
  ASSERT_TRUE(document);
  Sample sample;
  RecordReader r(document->root(), &*document);
  read_sample(r, sample);
  auto done = r.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "duplicate field `b`");
  EXPECT_EQ(document->locate(done.error()).text(), "duplicate field `b` at line 2 column 3");
}

}  // namespace
}  // namespace drel::utils::json
