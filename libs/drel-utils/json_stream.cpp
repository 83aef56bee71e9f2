#include "drel-utils/json_stream.h"

#include <array>
#include <iterator>
#include <optional>
#include <string>

namespace drel::utils::json {
namespace {

// The parser's error numbers that parse_strict names.
std::string pieces_error_name(int id) {
  switch (id) {
    case 101: return "syntax error";
    case 102: return "invalid \\u escape";
    case 103: return "invalid surrogate pair";
    default: return "invalid JSON";
  }
}

// Hands the pieces to the parser byte by byte and keeps what an error needs once the text is
// gone: the line and column of the last few places (the parser reports a spot at most a byte
// or two behind what it took) and the first bytes, for the byte-order mark.
class PieceCursor {
 public:
  explicit PieceCursor(const NextPiece& next) : next_(next) { places_.fill({1, 0}); }

  bool at_end() {
    while (at_ >= piece_.size()) {
      if (ended_) return true;
      piece_ = next_();
      at_ = 0;
      ended_ = piece_.empty();
    }
    return false;
  }
  char current() const { return piece_[at_]; }
  void advance() {
    const char c = piece_[at_++];
    if (taken_ < head_.size()) head_[taken_] = c;
    if (c == '\0' && !nul_at_) nul_at_ = taken_;
    ++taken_;
    Place& place = places_[taken_ % places_.size()];
    place = places_[(taken_ - 1) % places_.size()];
    if (c == '\n') {
      ++place.line;
      place.column = 0;
    } else {
      ++place.column;
    }
  }

  std::size_t taken() const { return taken_; }
  bool began_with_bom() const { return taken_ >= 3 && std::string_view(head_.data(), 3) == "\xEF\xBB\xBF"; }
  // Where the parser met a NUL byte, which it takes for the end of the text.
  std::optional<std::size_t> nul_at() const { return nul_at_; }
  // The line and column before byte `offset`, as error_at counts them.
  ParseError error_at(std::size_t offset, std::string message) const {
    if (offset > taken_) offset = taken_;
    if (taken_ - offset >= places_.size()) offset = taken_;  // not kept: never reported so far back
    const Place& place = places_[offset % places_.size()];
    return ParseError{std::move(message), place.line, place.column};
  }

 private:
  struct Place {
    std::size_t line;
    std::size_t column;
  };

  const NextPiece& next_;
  std::string_view piece_;
  std::size_t at_ = 0;
  bool ended_ = false;
  std::size_t taken_ = 0;
  std::array<char, 3> head_{};
  std::optional<std::size_t> nul_at_;
  std::array<Place, 8> places_{};
};

// What the parser walks: every copy reads through the one cursor; the default one is the end.
class PieceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  PieceIterator() = default;
  explicit PieceIterator(PieceCursor* cursor) : cursor_(cursor) {}
  char operator*() const { return cursor_->current(); }
  PieceIterator& operator++() {
    cursor_->advance();
    return *this;
  }
  PieceIterator operator++(int) {
    PieceIterator before = *this;
    ++*this;
    return before;
  }
  // Only ever compared with the end.
  bool operator==(const PieceIterator& other) const { return ended() == other.ended(); }

 private:
  bool ended() const { return cursor_ == nullptr || cursor_->at_end(); }

  PieceCursor* cursor_ = nullptr;
};

// Passes the events on, refusing deep nesting and keeping the parser's error (whose own
// message quotes the input) as parse_strict names it. A text that begins with a byte-order
// mark stops at its first event, before the handler sees anything to refuse on its own.
class StrictPieceEvents final : public nlohmann::json_sax<Value> {
 public:
  StrictPieceEvents(nlohmann::json_sax<Value>& inner, const PieceCursor& cursor, std::size_t max_depth)
      : inner_(inner), cursor_(cursor), max_depth_(max_depth) {}

  bool null() override { return no_bom() && pass(inner_.null()); }
  bool boolean(bool v) override { return no_bom() && pass(inner_.boolean(v)); }
  bool number_integer(number_integer_t v) override { return no_bom() && pass(inner_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return no_bom() && pass(inner_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override {
    return no_bom() && pass(inner_.number_float(v, s));
  }
  bool string(string_t& v) override { return no_bom() && pass(inner_.string(v)); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }
  bool key(string_t& k) override { return pass(inner_.key(k)); }
  bool start_object(std::size_t size) override { return no_bom() && open() && pass(inner_.start_object(size)); }
  bool end_object() override {
    --depth_;
    return pass(inner_.end_object());
  }
  bool start_array(std::size_t size) override { return no_bom() && open() && pass(inner_.start_array(size)); }
  bool end_array() override {
    --depth_;
    return pass(inner_.end_array());
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error_) {
      parser_position_ = position;
      error_ = pieces_error_name(ex.id);
      syntax_ = ex.id == 101;
    }
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  std::optional<std::size_t> parser_position() const { return parser_position_; }
  bool syntax() const { return syntax_; }

 private:
  // Checked at the first value only: every later event comes after one.
  bool no_bom() {
    if (checked_bom_) return true;
    checked_bom_ = true;
    return !cursor_.began_with_bom() || refuse("byte-order mark before the value");
  }
  bool open() {
    if (depth_ >= max_depth_) return refuse("recursion limit exceeded");
    ++depth_;
    return true;
  }
  bool pass(bool handled) { return handled || refuse("invalid JSON"); }
  bool refuse(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  nlohmann::json_sax<Value>& inner_;
  const PieceCursor& cursor_;
  bool checked_bom_ = false;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::optional<std::string> error_;
  std::optional<std::size_t> parser_position_;
  bool syntax_ = false;
};

}  // namespace

NextPiece one_piece(std::string_view text) {
  return [text, given = false]() mutable {
    if (given) return std::string_view();
    given = true;
    return text;
  };
}

std::expected<void, ParseError> parse_pieces(const NextPiece& next_piece, nlohmann::json_sax<Value>& events,
                                             std::size_t max_depth) {
  PieceCursor cursor(next_piece);
  StrictPieceEvents strict(events, cursor, max_depth);
  bool ok = false;
  try {
    ok = Value::sax_parse(PieceIterator(&cursor), PieceIterator(), &strict, nlohmann::detail::input_format_t::json,
                          true);
  } catch (const std::exception&) {
    ok = false;
  }
  // The parser skips a byte-order mark by itself; a record must not carry one, whatever follows.
  if (cursor.began_with_bom()) return std::unexpected(ParseError{"byte-order mark before the value", 1, 0});
  if (ok && !cursor.nul_at()) return {};
  if (ok) {
    // A NUL byte after the value is trailing text, as parse_strict finds it.
    ParseError error = cursor.error_at(*cursor.nul_at(), "syntax error");
    error.kind = ParseError::Kind::Syntax;
    return std::unexpected(std::move(error));
  }
  std::size_t offset = cursor.taken();
  if (auto position = strict.parser_position()) offset = *position > 0 ? *position - 1 : 0;
  if (strict.syntax()) {
    ParseError error = cursor.error_at(offset, "syntax error");
    error.kind = ParseError::Kind::Syntax;
    return std::unexpected(std::move(error));
  }
  return std::unexpected(cursor.error_at(offset, strict.error().value_or("invalid JSON")));
}

}  // namespace drel::utils::json
