#include "drel-utils/toml_precheck.h"

#include <vector>

#include "drel-utils/fill.h"

namespace drel::utils {
namespace {

// Follows the text the way a TOML reader splits it (strings, comments, table headers, keys,
// values, arrays, inline tables) just closely enough to know, at each byte, whether it is
// inside a string or comment and how deep the value or key being read would sit in the tree.
// It checks nothing else: whatever it lets through still meets the real parser.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::expected<void, TomlPrecheckError> run() {
    start_line();
    // The reader skips a leading byte-order mark, as editors on Windows write it.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = line_start_ = 3;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if ((c == '"' || c == '\'') && string_may_start_) {
        if (auto skipped = skip_string(c); !skipped) return skipped;
        string_may_start_ = false;
        continue;
      }
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) return fail(TomlRefusal::NonAsciiOutsideText);
      if (c == '\n') {
        advance();
        if (stack_.empty()) start_line();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        advance();
        continue;
      }
      const bool opens = opens_a_token(c);
      if (auto step = structural(c); !step) return step;
      string_may_start_ = opens;
      fresh_line_ = false;
      advance();
    }
    return {};
  }

 private:
  enum class Mode { Key, Value, Header, AfterHeader };
  struct Open {
    char kind;          // '[' or '{'
    std::size_t depth;  // depth of the slot the container fills
  };

  // A quote starts a string only where a key part or a value begins. Elsewhere it is part
  // of a bare token, which the reader runs through up to the next white space or bracket,
  // so what follows it is outside any string.
  bool opens_a_token(char c) const {
    switch (mode_) {
      case Mode::Value: return ((c == '[' || c == '{') && string_may_start_) || c == ',';
      case Mode::Key: return c == '=' || c == '.' || c == ',' || (c == '[' && fresh_line_ && stack_.empty());
      case Mode::Header: return c == '[' || c == '.';
      case Mode::AfterHeader: return false;
    }
    return false;
  }

  void start_line() {
    mode_ = Mode::Key;
    fresh_line_ = true;
    string_may_start_ = true;
    key_base_ = header_depth_;
    key_parts_ = 1;
  }

  std::expected<void, TomlPrecheckError> structural(char c) {
    switch (mode_) {
      case Mode::Header:
        if (c == '[' && header_parts_ == 1 && !header_array_) header_array_ = true;
        if (c == '.') return deeper(++header_parts_ + (header_array_ ? 1 : 0));
        if (c == ']') {
          header_depth_ = header_parts_ + (header_array_ ? 1 : 0);
          mode_ = Mode::AfterHeader;
        }
        return {};
      case Mode::AfterHeader: return {};
      case Mode::Key:
        if (c == '[' && fresh_line_ && stack_.empty()) {
          mode_ = Mode::Header;
          header_parts_ = 1;
          header_array_ = false;
          return {};
        }
        if (c == '.') return deeper(key_base_ + ++key_parts_);
        if (c == '=') {
          mode_ = Mode::Value;
          value_depth_ = key_base_ + key_parts_;
          return deeper(value_depth_);
        }
        if (c == '}' && !stack_.empty() && stack_.back().kind == '{') close();  // "{}"
        return {};
      case Mode::Value: return value_byte(c);
    }
    return {};
  }

  std::expected<void, TomlPrecheckError> value_byte(char c) {
    // Brackets only open an array or inline table where a value begins. Inside a bare
    // value ("1x[", "4-0Ts={") the reader runs on to the next white space, comma,
    // closing bracket or comment, so nothing there starts a string or a level.
    if ((c == '[' || c == '{') && !string_may_start_) return {};
    switch (c) {
      case '[': stack_.push_back({'[', value_depth_}); return deeper(++value_depth_);
      case '{':
        stack_.push_back({'{', value_depth_});
        mode_ = Mode::Key;
        key_base_ = value_depth_;
        key_parts_ = 1;
        return deeper(key_base_ + key_parts_);
      case ',':
        if (stack_.empty()) return {};
        if (stack_.back().kind == '[') {
          value_depth_ = stack_.back().depth + 1;
        } else {
          mode_ = Mode::Key;
          key_base_ = stack_.back().depth;
          key_parts_ = 1;
        }
        return {};
      case ']':
      case '}':
        if (!stack_.empty()) close();
        return {};
      default: return {};
    }
  }

  void close() {
    value_depth_ = stack_.back().depth;
    stack_.pop_back();
    mode_ = Mode::Value;
  }

  std::expected<void, TomlPrecheckError> deeper(std::size_t depth) {
    if (depth > kTomlMaxDepth) return fail(TomlRefusal::TooDeep);
    return {};
  }

  // Moves past one string of any of the four kinds. A one-line string also ends at a line
  // end, where the parser will report it; escapes only exist in the double-quoted kinds.
  std::expected<void, TomlPrecheckError> skip_string(char quote) {
    fresh_line_ = false;
    const bool multi = text_.substr(pos_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
    pos_ += multi ? 3 : 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\' && quote == '"') {
        pos_ += 1;
        if (multi) {
          if (auto checked = after_backslash(); !checked) return checked;
          continue;
        }
        if (pos_ < text_.size()) advance();
        continue;
      }
      if (c == quote) {
        if (!multi) {
          ++pos_;
          return {};
        }
        if (text_.substr(pos_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
          pos_ += 3;
          // Up to two more quotes belong to the content ("""a""""" ends in a quote pair).
          for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] == quote; ++i) ++pos_;
          return {};
        }
        ++pos_;
        continue;
      }
      if (c == '\n' && !multi) return {};
      advance();
    }
    return {};
  }

  // In a multi-line basic string the reader tests the character after a backslash for white
  // space, and after a line-ending backslash the first character past the white space and
  // line ends. A non-ASCII character right after the backslash is never a valid escape; past
  // a line-ending backslash only the characters its test cannot classify are refused.
  std::expected<void, TomlPrecheckError> after_backslash() {
    if (pos_ >= text_.size()) return {};
    if (static_cast<unsigned char>(text_[pos_]) >= 0x80) return fail(TomlRefusal::CharacterAfterBackslash);
    if (!is_blank(text_[pos_])) {
      advance();
      return {};
    }
    // The reader skips ASCII and non-ASCII white space alike here.
    while (pos_ < text_.size()) {
      if (is_blank(text_[pos_])) {
        advance();
        continue;
      }
      const char32_t c = code_point_at(pos_);
      if (reader_cannot_classify(c)) return fail(TomlRefusal::CharacterAfterBackslash);
      if (!is_non_ascii_space(c)) break;
      while (++pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80) {
      }
    }
    return {};
  }

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // The non-ASCII characters the reader takes for horizontal white space.
  static bool is_non_ascii_space(char32_t c) {
    return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F ||
           c == 0x2060 || c == 0x3000 || c == 0xFEFF;
  }

  // The code point starting at `at` of valid UTF-8 (the callers check the text first); an
  // ASCII byte or a broken sequence gives its first byte.
  char32_t code_point_at(std::size_t at) const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(i < text_.size() ? text_[i] : 0); };
    const unsigned char lead = byte(at);
    if (lead < 0xC0) return lead;
    if (lead < 0xE0) return ((lead & 0x1Fu) << 6) | (byte(at + 1) & 0x3Fu);
    if (lead < 0xF0) return ((lead & 0x0Fu) << 12) | ((byte(at + 1) & 0x3Fu) << 6) | (byte(at + 2) & 0x3Fu);
    return ((lead & 0x07u) << 18) | ((byte(at + 1) & 0x3Fu) << 12) | ((byte(at + 2) & 0x3Fu) << 6) |
           (byte(at + 3) & 0x3Fu);
  }

  // The code points the TOML reader's non-ASCII white-space test (version 3.3) has no answer
  // for: it reaches an unreachable point on them, which is undefined behaviour.
  static bool reader_cannot_classify(char32_t c) {
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) || (c >= 0xFB26 && c <= 0xFEFE);
  }

  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  // The column counts characters, as the TOML reader's own positions do.
  std::unexpected<TomlPrecheckError> fail(TomlRefusal refusal) const {
    std::size_t column = 1;
    for (std::size_t i = line_start_; i < pos_; ++i) column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
    return std::unexpected(TomlPrecheckError{refusal, line_, column});
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;

  Mode mode_ = Mode::Key;
  bool fresh_line_ = true;
  bool string_may_start_ = true;
  std::size_t header_depth_ = 0;
  std::size_t header_parts_ = 1;
  bool header_array_ = false;
  std::size_t key_base_ = 0;
  std::size_t key_parts_ = 1;
  std::size_t value_depth_ = 0;
  std::vector<Open> stack_;
};

}  // namespace

std::string TomlPrecheckError::cause() const {
  switch (refusal) {
    case TomlRefusal::TooLarge: return fill(kTomlTooLarge, kTomlMaxBytes);
    case TomlRefusal::TooDeep: return fill(kTomlTooDeep, kTomlMaxDepth);
    case TomlRefusal::NonAsciiOutsideText: return std::string(kTomlNonAscii);
    case TomlRefusal::CharacterAfterBackslash: return std::string(kTomlAfterBackslash);
  }
  return {};
}

std::expected<void, TomlPrecheckError> precheck_toml(std::string_view text) {
  if (text.size() > kTomlMaxBytes) return std::unexpected(TomlPrecheckError{TomlRefusal::TooLarge});
  return Scanner(text).run();
}

}  // namespace drel::utils
