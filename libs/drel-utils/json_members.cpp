/*
 * Checks a JSON text in one forward pass and, when it is an object, lists its top-level members
 * with their decoded names and their values as written. For another kind of value it gives only
 * the kind. The reader's methods share one position and one first error, and each step starts
 * where the step before it stopped. Strings are checked during that pass, and the decoding
 * functions rely on the check having been made. A caller that wants a string's content asks for
 * its decoded size first, then passes a buffer of exactly that size.
 */
#include "drel-utils/json_members.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>

#include "drel-utils/text.h"

namespace drel::utils::json {
namespace {

// Bounds the recursion between skip_value and skip_container: 128 nested containers pass and the
// 129th is refused. The top-level object counts as the first.
constexpr std::size_t kMaxDepth = 128;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at `at`, so "00e9" gives 233. Gives nothing when fewer than four
// characters remain or one is no hex digit.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int digit = hex_digit(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Writes the UTF-8 form of `cp` at `out` (when not null); gives its length.
std::size_t put_code_point(char* out, std::uint32_t cp) {
  // Built here first, so that measuring and writing go through the same branches and cannot
  // disagree. For example, 0xE9 becomes C3 A9 and 0x1F600 becomes F0 9F 98 80.
  char bytes[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    bytes[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  if (out != nullptr) std::copy(bytes, bytes + n, out);
  return n;
}

char escaped(char kind) {
  switch (kind) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return kind;  // '"', '\\' and '/' stand for themselves
  }
}

// Decodes a string the reader already checked; writes nothing when `out` is null. The
// decoded bytes are never more than the raw ones, and no copy of them is made on the way.
std::size_t decode(std::string_view raw, char* out) {
  std::size_t size = 0;
  // Starts after the opening quote and stops before the closing one. Writing the bound as `at + 1`
  // also keeps an empty `raw` from wrapping around.
  for (std::size_t at = 1; at + 1 < raw.size();) {
    if (raw[at] != '\\') {
      if (out != nullptr) out[size] = raw[at];
      ++size;
      ++at;
      continue;
    }
    if (raw[at + 1] != 'u') {
      if (out != nullptr) out[size] = escaped(raw[at + 1]);
      ++size;
      at += 2;
      continue;
    }
    // The fallbacks here and below are not reached for a string that read_string accepted, since
    // escape() has already checked the digits and the surrogate pairing.
    std::uint32_t cp = hex4(raw, at + 2).value_or(0);
    at += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. `at`
      // already stands on the second backslash, so its digits begin two bytes on.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(raw, at + 2).value_or(0xDC00) - 0xDC00);
      at += 6;
    }
    size += put_code_point(out == nullptr ? nullptr : out + size, cp);
  }
  return size;
}

// A recursive-descent reader over the text in place.
class Reader {
 public:
  Reader(std::string_view text, RawRepeats repeats) : text_(text), repeats_(repeats) {}

  std::expected<RawRecord, ParseError> read() {
    // Without this test the mark would fall through to number() and be reported as a plain syntax
    // error.
    if (text_.starts_with("\xEF\xBB\xBF"))
      return std::unexpected(error_at(text_, 0, "byte-order mark before the value"));
    RawRecord record;
    skip_space();
    if (peek() == '{') {
      record.kind = "map";
      if (!read_members(record.members)) return std::unexpected(*error_);
    } else {
      auto kind = skip_value(0);
      if (!kind) return std::unexpected(*error_);
      record.kind = *kind;
    }
    skip_space();
    // Compares positions rather than using peek(), which gives '\0' both at the end and for a real
    // NUL byte. A NUL after the value is therefore refused as trailing text.
    if (pos_ != text_.size()) {
      fail_syntax(pos_);
      return std::unexpected(*error_);
    }
    return record;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Keeps the first error, with the position of the byte that caused it.
  bool fail(std::size_t offset, std::string message) {
    // error_at counts lines from the start of the text, a cost paid only for the first failure.
    // The false result lets callers fail and return in one statement.
    if (!error_) error_ = error_at(text_, offset, std::move(message));
    return false;
  }
  bool fail_syntax(std::size_t offset) {
    if (!error_) error_ = syntax_error_at(text_, offset);
    return false;
  }
  bool expect(char c) {
    if (peek() != c || at_end()) return fail_syntax(pos_);
    ++pos_;
    return true;
  }

  // A key with the ':' after it, refused when `seen` already holds it.
  std::optional<std::string> key(std::set<std::string>& seen) {
    std::size_t key_at = pos_;
    auto raw = read_string();
    if (!raw) return std::nullopt;
    std::string key(decoded_size(*raw), '\0');
    decode_string(*raw, key);
    // When repeats are not refused the key simply passes, and read_members then lists every
    // occurrence in text order.
    if (!seen.insert(key).second && repeats_ == RawRepeats::Refused) {
      fail(key_at, duplicate_field(key));
      return std::nullopt;
    }
    skip_space();
    if (!expect(':')) return std::nullopt;
    skip_space();
    return key;
  }

  // The top-level object: each member's value is kept as written.
  bool read_members(std::vector<RawMember>& members) {
    ++pos_;
    std::set<std::string> keys;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    // After a comma the loop always asks for another key, so the '}' in {"a":1,} is a syntax
    // error.
    for (;;) {
      skip_space();
      auto name = key(keys);
      if (!name) return false;
      // key() has already skipped the space after the colon, and the slice is cut before trailing
      // space is skipped: {"a" : [1, 2] } keeps [1, 2].
      std::size_t value_at = pos_;
      // Depth 1, because the top-level object is already open around the value.
      auto kind = skip_value(1);
      if (!kind) return false;
      members.push_back({std::move(*name), text_.substr(value_at, pos_ - value_at), *kind});
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      return expect('}');
    }
  }

  // Checks one value and names its kind; `depth` counts the open containers around it.
  std::optional<std::string_view> skip_value(std::size_t depth) {
    switch (peek()) {
      case '{':
      case '[':
        if (depth >= kMaxDepth) {
          fail(pos_, "recursion limit exceeded");
          return std::nullopt;
        }
        return skip_container(depth);
      case '"':
        if (!read_string()) return std::nullopt;
        return "string";
      case 't': return literal("true", "boolean");
      case 'f': return literal("false", "boolean");
      case 'n': return literal("null", "null");
      // Also takes the end of the text and stray characters; number() finds no digit there and
      // reports the syntax error.
      default: return number();
    }
  }

  std::optional<std::string_view> skip_container(std::size_t depth) {
    const bool is_object = peek() == '{';
    const char close = is_object ? '}' : ']';
    const std::string_view kind = is_object ? "map" : "sequence";
    ++pos_;
    // A fresh set for each container, so a key may recur in different objects but not, under
    // RawRepeats::Refused, within one.
    std::set<std::string> keys;
    skip_space();
    if (peek() == close && !at_end()) {
      ++pos_;
      return kind;
    }
    for (;;) {
      skip_space();
      if (is_object && !key(keys)) return std::nullopt;
      if (!skip_value(depth + 1)) return std::nullopt;
      skip_space();
      if (peek() == ',' && !at_end()) {
        ++pos_;
        continue;
      }
      if (!expect(close)) return std::nullopt;
      return kind;
    }
  }

  std::optional<std::string_view> literal(std::string_view word, std::string_view kind) {
    // Only the word itself is compared. In "truex" the 'x' is left for the caller, which expects a
    // comma, a closing bracket or the end.
    if (text_.substr(pos_, word.size()) != word) {
      fail_syntax(pos_);
      return std::nullopt;
    }
    pos_ += word.size();
    return kind;
  }

  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start || fail_syntax(pos_);
  }

  std::optional<std::string_view> number() {
    const std::size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: "01" stops after the 0, and the caller then refuses the 1.
    if (peek() == '0' && !at_end()) {
      ++pos_;
    } else if (!digits()) {
      return std::nullopt;
    }
    if (peek() == '.' && !at_end()) {
      ++pos_;
      is_float = true;
      if (!digits()) return std::nullopt;
    }
    if ((peek() == 'e' || peek() == 'E') && !at_end()) {
      ++pos_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return std::nullopt;
    }
    // The generic parser refuses a number beyond a double's range, at its last digit; an
    // integer of 20 characters or fewer is always within it.
    if ((is_float || pos_ - start > 20) &&
        !std::isfinite(std::strtod(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr))) {
      // 1e400 ends up here, while 1e-400 comes out of strtod as a finite value and passes.
      fail(pos_ - 1, "invalid JSON");
      return std::nullopt;
    }
    // The spelling decides, not the value: 1e2 is "floating point" although it is a whole number.
    return is_float ? "floating point" : "integer";
  }

  // Checks the escape after a backslash at `escape_at`; the position moves past it.
  bool escape(std::size_t escape_at) {
    char kind = peek();
    ++pos_;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return true;
      case 'u': break;
      default: return fail_syntax(escape_at);
    }
    auto unit = hex4(text_, pos_);
    // A low surrogate may not come first. Errors in an escape are placed at its backslash, not at
    // the bad digit.
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return fail_syntax(escape_at);
    pos_ += 4;
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    // A high surrogate must be followed by an escaped low one.
    if (text_.substr(pos_, 2) != "\\u") return fail_syntax(escape_at);
    auto low = hex4(text_, pos_ + 2);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail_syntax(escape_at);
    pos_ += 6;
    return true;
  }

  // Checks the string at the position; gives its text as written, quotes included.
  std::optional<std::string_view> read_string() {
    std::size_t start = pos_;
    if (!expect('"')) return std::nullopt;
    for (;;) {
      if (at_end()) {
        fail_syntax(pos_);
        return std::nullopt;
      }
      // Unsigned, because where char is signed, bytes from 0x80 up would be negative and be taken
      // for control characters.
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return text_.substr(start, pos_ - start);
      }
      bool ok = true;
      if (c < 0x20) {
        ok = fail_syntax(pos_);
      } else if (c >= 0x80) {
        std::size_t length = utf8_sequence_size(text_, pos_);
        ok = length != 0 || fail_syntax(pos_);
        pos_ += length;
      } else if (c == '\\') {
        // Passes the backslash's own position on and leaves pos_ at the character after it, where
        // escape() starts reading.
        ok = escape(pos_++);
      } else {
        ++pos_;
      }
      if (!ok) return std::nullopt;
    }
  }

  std::string_view text_;
  RawRepeats repeats_;
  std::size_t pos_ = 0;
  // Must be set on every failing path, since read() dereferences it as soon as a step reports
  // failure.
  std::optional<ParseError> error_;
};

}  // namespace

std::expected<RawRecord, ParseError> read_raw_members(std::string_view text, RawRepeats repeats) {
  return Reader(text, repeats).read();
}

std::size_t decoded_size(std::string_view raw_string) { return decode(raw_string, nullptr); }

void decode_string(std::string_view raw_string, std::span<char> out) {
  // On a size mismatch `out` is left untouched and nothing is reported.
  if (out.size() == decoded_size(raw_string)) decode(raw_string, out.data());
}

}  // namespace drel::utils::json
