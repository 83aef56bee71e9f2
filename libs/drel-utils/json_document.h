#pragma once
// A parsed JSON text as the record readers see it. A key repeated within one object is an
// error only for the record that defines that key, so the parser keeps the later value and
// remembers the repetition, and the reader of each object refuses the repeated keys it knows.
// The document also places the readers' errors in the text (line and column, never the input
// itself), finding the spot again only when an error is reported.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-utils/json.h"

namespace drel::utils::json {

class Document {
 public:
  // Parses like parse_strict (no byte-order mark, depth at most `max_depth`, nothing but white
  // space after the value), except for repeated keys. Keeps a view of `text`, which must
  // outlive the document.
  static std::expected<Document, ParseError> parse(std::string_view text, std::size_t max_depth = 128);

  // A document put together by a reader that parsed its text in pieces (json_stream.h): the
  // repetitions are those it noted, and as the text is gone its errors are placed nowhere.
  static Document assembled(Value root, RepeatedKeys repeated) {
    return Document(std::string_view(), std::move(root), std::move(repeated));
  }

  const Value& root() const { return root_; }
  // Whether `key` occurred more than once in `object` (a value of this document).
  bool repeated(const Value& object, std::string_view key) const;

  // Where reading went wrong; the first note counts, so the innermost reader places it.
  void note_missing(const Value& object) const;                       // at the end of the object
  void note_value(const Value& object, std::string_view key) const;   // just after the member's value
  void note_repeat(const Value& object, std::string_view key) const;  // just after the key's second occurrence
  // `message` placed at the noted spot, or at the end of the value when nothing was noted.
  ParseError locate(std::string message) const;

 private:
  enum class Spot { ObjectEnd, ValueEnd, SecondKey };
  struct Note {
    const Value* object;
    std::string key;
    Spot spot;
  };

  Document(std::string_view text, Value root, RepeatedKeys repeated)
      : text_(text), root_(std::move(root)), repeated_(std::move(repeated)) {}
  void note(const Value& object, std::string_view key, Spot spot) const;
  std::optional<std::size_t> offset_of(const Note& note) const;

  std::string_view text_;
  Value root_;
  RepeatedKeys repeated_;
  mutable std::optional<Note> note_;
};

}  // namespace drel::utils::json
