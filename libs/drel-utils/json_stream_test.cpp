#include "drel-utils/json_stream.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/json_record_events.h"
#include "drel-utils/json_tree_builder.h"

namespace drel::utils::json {
namespace {

// The text in pieces of `size` bytes.
NextPiece pieces_of(const std::string& text, std::size_t size) {
  return [&text, size, at = std::size_t{0}]() mutable {
    const std::string_view piece = std::string_view(text).substr(at, std::min(size, text.size() - at));
    at += piece.size();
    return piece;
  };
}

// Whatever size the pieces have, the parse gives what parse_strict gives over the whole text:
// the value, or the error with its kind, line and column (a piece may end inside a string,
// an escape, a number, a multi-byte character or a byte-order mark).
TEST(ParsePieces, GivesWhatTheWholeTextParseGives) {
  const std::vector<std::string> texts = {
      R"({"a":[1,-2,3.5,"x\u00e9\ud83d\ude00",true,false,null],"b":{"c":{}}})",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "",
      "  ",
      "{\"a\":1,\n\"b\":\n  x}",
      "{\"a\":1}\n\n  {",
      "[1,\n2,\r\n3,]",
      R"({"a":"\u12"})",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\x01\"}",
      "{\"\xe5\xae\xb6\":\"\xe5\xae\xb6\"}",
      R"({"k":1,"k":2})",
      "123456789012345678901234567890",
      "-0.5e-3",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      "\n\n" + std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : texts) {
    RepeatedKeys expected_repeats;
    auto whole = parse_strict(text, {.repeated_keys = &expected_repeats});
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size() + 1}) {
      RepeatedKeys repeats;
      TreeBuilder builder(true, &repeats);
      auto parsed = parse_pieces(pieces_of(text, size), builder);
      ASSERT_EQ(parsed.has_value(), whole.has_value()) << text << " in pieces of " << size;
      if (whole) {
        EXPECT_EQ(builder.take(), *whole) << text;
        EXPECT_EQ(repeats.size(), expected_repeats.size()) << text;
        continue;
      }
      EXPECT_EQ(parsed.error().text(), whole.error().text()) << text << " in pieces of " << size;
      EXPECT_EQ(parsed.error().kind, whole.error().kind) << text;
    }
  }
}

// A record that sends its "big" member elsewhere: the tree keeps the rest with its repetitions,
// and only the last occurrence of the member counts as sent.
class BigElsewhere final : public RecordEvents {
 public:
  std::vector<Value> sent;

 private:
  ValueEvents* divert(const std::string& key) override {
    if (key != "big") return nullptr;
    builder_.emplace(true, &repeats_);
    return &*builder_;
  }
  bool end_object() override {
    const bool ok = RecordEvents::end_object();
    if (builder_ && builder_->complete()) {
      sent.push_back(builder_->take());
      builder_.reset();
    }
    return ok;
  }

  RepeatedKeys repeats_;
  std::optional<TreeBuilder> builder_;
};

TEST(RecordEvents, SendsTheNamedObjectElsewhereAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::size_t sent;
    bool diverted;
    std::string tree;
  };
  const Case cases[] = {
      {R"({"a":1,"big":{"x":[1,{"y":2}]},"b":[{"big":{}}]})", 1, true, R"({"a":1,"b":[{"big":{}}],"big":null})"},
      {R"({"big":{"x":1},"big":7})", 1, false, R"({"big":7})"},
      {R"({"big":7,"big":{"x":1}})", 1, true, R"({"big":null})"},
      {R"({"big":[{"x":1}]})", 0, false, R"({"big":[{"x":1}]})"},
      {R"([{"big":{}}])", 0, false, R"([{"big":{}}])"},
  };
  for (const Case& c : cases) {
    BigElsewhere events;
    ASSERT_TRUE(parse_pieces(pieces_of(c.text, 3), events)) << c.text;
    EXPECT_TRUE(events.complete());
    EXPECT_EQ(events.sent.size(), c.sent) << c.text;
    EXPECT_EQ(events.diverted("big"), c.diverted) << c.text;
    const Document document = events.take_document();
    EXPECT_EQ(dump_compact(document.root()), c.tree) << c.text;
    if (document.root().is_object()) {
      EXPECT_EQ(document.repeated(document.root(), "big"), c.text.find("\"big\":7") != std::string::npos) << c.text;
    }
  }
}

}  // namespace
}  // namespace drel::utils::json
