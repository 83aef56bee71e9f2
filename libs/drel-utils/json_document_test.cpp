#include "drel-utils/json_document.h"

#include <functional>

#include <gtest/gtest.h>

namespace drel::utils::json {
namespace {

TEST(Document, RemembersRepeatedKeysPerObjectAndKeepsTheLaterValue) {
  const std::string text = R"({"a":1,"m":{"a":1,"b":2,"b":3},"a":2,"l":[{"c":0},{"c":1,"c":2}]})";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  const Value& root = doc->root();
  EXPECT_EQ(root["a"], 2);
  EXPECT_EQ(root["m"]["b"], 3);
  EXPECT_TRUE(doc->repeated(root, "a"));
  EXPECT_FALSE(doc->repeated(root, "m"));
  EXPECT_FALSE(doc->repeated(root["m"], "a"));
  EXPECT_TRUE(doc->repeated(root["m"], "b"));
  EXPECT_FALSE(doc->repeated(root["l"][0], "c"));
  EXPECT_TRUE(doc->repeated(root["l"][1], "c"));
  // Moving the document keeps what it knows.
  Document moved = std::move(*doc);
  EXPECT_TRUE(moved.repeated(moved.root()["m"], "b"));
}

// A value replaced by a later one under a repeated key takes its own repetitions with it,
// so no object parsed after it can be taken for one with repeated keys.
TEST(Document, ForgetsTheRepetitionsOfAReplacedValue) {
  std::string text = R"({"m":{"k":{"a":[{"b":1,"b":2}],"a":1,"a":2},"k":{"c":{}}},"n":[)";
  for (int i = 0; i < 50; ++i) text += R"({"a":1,"b":2},)";
  text += "{}]}";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(doc->repeated(doc->root()["m"], "k"));
  EXPECT_FALSE(doc->repeated(doc->root()["m"]["k"], "a"));
  EXPECT_FALSE(doc->repeated(doc->root()["m"]["k"]["c"], "a"));
  for (const Value& item : doc->root()["n"]) EXPECT_FALSE(doc->repeated(item, "a") || doc->repeated(item, "b"));
}

TEST(Document, RefusesWhatParseStrictRefusesButRepeatedKeys) {
  EXPECT_FALSE(Document::parse("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(Document::parse("{} {}"));
  EXPECT_FALSE(Document::parse(std::string(129, '[') + std::string(129, ']')));
  EXPECT_TRUE(Document::parse(std::string(128, '[') + std::string(128, ']')));
}

// Errors are placed in the text like a parser would place them: at the end of the object that
// lacks a key, after the value of the wrong type, after the second occurrence of a key.
TEST(Document, LocatesTheNotedSpot) {
  const std::string text =
      "{\"x\":{\"k\":[1, {\"a\" : \"s\\\"}\" , \"b\":2}]},\n \"y\":{\"n\":1,\"n\":20}, \"y\":{\"n\":7}}";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  auto inner = [](const Document& d) -> const Value& { return d.root()["x"]["k"][1]; };
  struct Case {
    std::function<void(const Document&)> note;
    std::string where;
  };
  const std::vector<Case> cases = {
      {[&](const Document& d) { d.note_missing(inner(d)); }, "line 1 column 36"},
      {[&](const Document& d) { d.note_value(inner(d), "a"); }, "line 1 column 27"},
      {[&](const Document& d) { d.note_value(d.root()["x"], "k"); }, "line 1 column 37"},
      {[&](const Document& d) { d.note_value(d.root(), "y"); }, "line 2 column 32"},  // the later "y"
      {[&](const Document& d) { d.note_repeat(d.root(), "y"); }, "line 2 column 24"},
      {[&](const Document& d) { d.note_missing(d.root()); }, "line 2 column 33"},
      {[](const Document&) {}, "line 2 column 33"},
  };
  for (const Case& c : cases) {
    auto fresh = Document::parse(text);
    c.note(*fresh);
    EXPECT_EQ(fresh->locate("e").text(), "e at " + c.where) << c.where;
  }
  // The first note counts.
  doc->note_value(inner(*doc), "b");
  doc->note_missing(doc->root());
  EXPECT_EQ(doc->locate("e").text(), "e at line 1 column 35");
}

}  // namespace
}  // namespace drel::utils::json
