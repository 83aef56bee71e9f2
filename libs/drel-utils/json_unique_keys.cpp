/*
 * Refuses repeated keys while a text is parsed in pieces, without building the value itself. A
 * wrapper stands between the parser and the caller's events, keeping one KeysSeen for each open
 * object. A repeat stops the parse before the inner events see that key, and its name is then put
 * into the error.
 */
#include "drel-utils/json_unique_keys.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace drel::utils::json {

// Keys that keep rising are appended to a vector, whose strict order makes the binary search
// valid. For a, c, b the first two are appended; b is neither above c nor found, so all three end
// up in the set, and every later key goes there.
bool KeysSeen::add(std::string key) {
  if (!unordered_) {
    if (in_order_.empty() || in_order_.back() < key) {
      in_order_.push_back(std::move(key));
      return true;
    }
    if (std::binary_search(in_order_.begin(), in_order_.end(), key)) return false;
    unordered_.emplace(std::make_move_iterator(in_order_.begin()), std::make_move_iterator(in_order_.end()));
    in_order_ = {};
  }
  return unordered_->insert(std::move(key)).second;
}

namespace {

// Passes the events on, refusing a repeated key and keeping its name for the error.
class RepeatRefusingEvents final : public ValueEvents {
 public:
  explicit RepeatRefusingEvents(ValueEvents& inner) : inner_(inner) {}

  bool null() override { return inner_.null(); }
  bool boolean(bool v) override { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return inner_.number_float(v, s); }
  bool string(string_t& v) override { return inner_.string(v); }
  bool key(string_t& k) override {
    // add takes a copy, so `k` is still whole for the error or for the inner events, which may
    // move from it.
    if (!open_.back().add(k)) {
      repeated_ = k;
      return false;
    }
    return inner_.key(k);
  }
  bool start_object(std::size_t size) override {
    // Arrays get no entry: an object inside one pushes its own, so the last entry belongs to the
    // innermost open object.
    open_.emplace_back();
    return inner_.start_object(size);
  }
  bool end_object() override {
    open_.pop_back();
    return inner_.end_object();
  }
  bool start_array(std::size_t size) override { return inner_.start_array(size); }
  bool end_array() override { return inner_.end_array(); }
  bool complete() const override { return inner_.complete(); }

  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  ValueEvents& inner_;
  std::vector<KeysSeen> open_;
  std::optional<std::string> repeated_;
};

}  // namespace

std::expected<void, ParseError> parse_pieces_refusing_repeats(const NextPiece& next_piece, ValueEvents& events,
                                                              std::size_t max_depth) {
  RepeatRefusingEvents refusing(events);
  auto parsed = parse_pieces(next_piece, refusing, max_depth);
  // Replaces the message alone, so the line and column stay those that parse_pieces reported.
  if (!parsed && refusing.repeated() && parsed.error().kind == ParseError::Kind::Refused)
    parsed.error().message = duplicate_field(*refusing.repeated());
  return parsed;
}

}  // namespace drel::utils::json
