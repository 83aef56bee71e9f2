#pragma once
// Builds one JSON value from the parser's events. A repeated key is refused, or, with a list
// to note it in, replaced by its later value. The strict parser builds whole documents with
// it; a reader that streams a large text builds only the small values of it.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "drel-utils/json.h"

namespace drel::utils::json {

// The events of one JSON value, told when they are complete. A value's reader never sees a
// parse error (the parse stops) nor a binary value (not JSON).
class ValueEvents : public nlohmann::json_sax<Value> {
 public:
  // Whether the whole value has come.
  virtual bool complete() const = 0;
  bool binary(binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

class TreeBuilder : public ValueEvents {
 public:
  // With `repeated` given, the later value of a repeated key replaces the earlier one and the
  // repetition is listed there (see ParseOptions::repeated_keys); without it, a repeated key
  // is an error when `refuse_repeats`, else the later value counts.
  TreeBuilder(bool refuse_repeats, RepeatedKeys* repeated) : refuse_repeats_(refuse_repeats), repeated_(repeated) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  // Copied: the parser reuses its buffer for the next string, which a move would empty.
  bool string(string_t& v) override { return put(Value(v)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override;

  // How many objects and arrays are open: 1 inside the top value's own members.
  std::size_t depth() const { return stack_.size(); }
  // The key whose value comes next in the innermost open object.
  const std::string& pending_key() const { return key_; }
  // Whether the innermost open value is an object.
  bool in_object() const { return !stack_.empty() && stack_.back()->is_object(); }
  bool complete() const override { return started_ && stack_.empty(); }
  Value take() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }

 protected:
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

 private:
  void forget_repeats_in(const Value& dropped);
  bool put(Value v);
  bool open(Value container);
  bool close() {
    stack_.pop_back();
    return true;
  }

  bool refuse_repeats_;
  RepeatedKeys* repeated_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::optional<std::string> error_;
  bool started_ = false;
};

}  // namespace drel::utils::json
