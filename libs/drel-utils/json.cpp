#include "drel-utils/json.h"

#include <iterator>
#include <limits>
#include <vector>

#include "drel-utils/json_tree_builder.h"

namespace drel::utils::json {
namespace {

constexpr std::string_view kSyntaxError = "syntax error";
constexpr int kSyntaxErrorId = 101;

std::string describe_parse_error(int id) {
  switch (id) {
    case kSyntaxErrorId: return std::string(kSyntaxError);
    case 102: return "invalid \\u escape";
    case 103: return "invalid surrogate pair";
    default: return "invalid JSON";
  }
}

// Builds the document itself so that it can refuse duplicate keys and deep nesting as
// soon as they appear, and keep the parser's own message (which quotes input) out of
// every error.
class StrictBuilder final : public TreeBuilder {
 public:
  explicit StrictBuilder(const ParseOptions& options)
      : TreeBuilder(options.reject_duplicate_keys, options.repeated_keys), max_depth_(options.max_depth) {}

  bool start_object(std::size_t size) override {
    return depth() >= max_depth_ ? fail("recursion limit exceeded") : TreeBuilder::start_object(size);
  }
  bool start_array(std::size_t size) override {
    return depth() >= max_depth_ ? fail("recursion limit exceeded") : TreeBuilder::start_array(size);
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error()) {
      parser_position_ = position;
      fail(describe_parse_error(ex.id));
      syntax_ = ex.id == kSyntaxErrorId;
    }
    return false;
  }

  // Where the parser itself found a syntax error (one past the offending byte); none when the
  // builder refused.
  std::optional<std::size_t> parser_position() const { return parser_position_; }
  bool syntax() const { return syntax_; }

 private:
  std::size_t max_depth_;
  std::optional<std::size_t> parser_position_;
  bool syntax_ = false;
};

// Walks the text for the parser and counts the bytes it has taken, so that an error raised
// by the builder (which the parser reports without a position) is placed where the parser
// stood: just after the repeated key or the opening bracket too deep.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (taken_ != nullptr) ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* taken_ = nullptr;
};

}  // namespace

ParseError error_at(std::string_view text, std::size_t offset, std::string message) {
  ParseError error{std::move(message), 1, 0};
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      error.column = 0;
    } else {
      ++error.column;
    }
  }
  return error;
}

ParseError syntax_error_at(std::string_view text, std::size_t offset) {
  ParseError error = error_at(text, offset, std::string(kSyntaxError));
  error.kind = ParseError::Kind::Syntax;
  return error;
}

std::string ParseError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, ParseError> parse_strict(std::string_view text, const ParseOptions& options) {
  // The generic parser skips a UTF-8 byte-order mark; a record or frame must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(error_at(text, 0, "byte-order mark before the value"));
  StrictBuilder builder(options);
  std::size_t taken = 0;
  bool ok = false;
  try {
    ok = Value::sax_parse(CountingIterator(text.data(), &taken), CountingIterator(text.data() + text.size(), nullptr),
                          &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // A syntax error comes with the parser's own position; the builder's refusals (repeated
    // keys, depth) stop the parser where it stood.
    std::size_t offset = taken;
    if (auto position = builder.parser_position()) offset = *position > 0 ? *position - 1 : 0;
    if (builder.syntax()) return std::unexpected(syntax_error_at(text, offset));
    return std::unexpected(error_at(text, offset, builder.error().value_or("invalid JSON")));
  }
  // The parser takes a NUL byte for the end of the text; one after the value is trailing text
  // like any other, and none can stand before the value's end.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(syntax_error_at(text, nul));
  return builder.take();
}

std::string dump_compact(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const OrderedValue& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string kind_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "floating point";
    case Value::value_t::string: return "string";
    case Value::value_t::object: return "map";
    case Value::value_t::array: return "sequence";
    default: return "value";
  }
}

std::string invalid_type(const Value& got, std::string_view expected) {
  return "invalid type: " + kind_name(got) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::expected<std::uint64_t, std::string> as_u64(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::uint32_t, std::string> as_u32(const Value& value) {
  auto wide = as_u64(value);
  if (!wide) return std::unexpected(invalid_type(value, "u32"));
  if (*wide > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("invalid value: integer out of range, expected u32"));
  return static_cast<std::uint32_t>(*wide);
}

std::expected<std::int64_t, std::string> as_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(std::string("invalid value: integer out of range, expected i64"));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<double, std::string> as_f64(const Value& value) {
  if (value.is_number()) return value.get<double>();
  return std::unexpected(invalid_type(value, "f64"));
}

std::expected<bool, std::string> as_bool(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

std::expected<std::string, std::string> as_string(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

std::expected<void, std::string> require_object(const Value& value, std::string_view what) {
  if (value.is_object()) return {};
  return std::unexpected(invalid_type(value, what));
}

const Value* find_field(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace drel::utils::json
