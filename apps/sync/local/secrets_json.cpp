#include "sync/local/secrets_json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "drel-utils/json.h"
#include "sync/local/secrets.h"

namespace drel::sync_service {
namespace {

using platform::SecretText;

struct Field {
  std::string_view name;
  std::optional<std::string> Secrets::*member;
};

// The record's keys in the order they are written.
constexpr std::array<Field, 4> kFields{{
    {"dek", &Secrets::dek},
    {"password", &Secrets::password},
    {"backend_id", &Secrets::backend_id},
    {"dek_backend_id", &Secrets::dek_backend_id},
}};

constexpr std::size_t kMaxDepth = 128;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // 0xC0, 0xC1 and 0xF5-0xFF never begin a sequence.
  std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                                                      : 0;
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (lead == 0xE0 && byte(1) < 0xA0) return 0;
  if (lead == 0xED && byte(1) >= 0xA0) return 0;
  if (lead == 0xF0 && byte(1) < 0x90) return 0;
  if (lead == 0xF4 && byte(1) >= 0x90) return 0;
  return length;
}

void append_code_point(SecretText& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A JSON string as the project's writer gives it: quotes, backslashes and control characters
// escaped, other text as UTF-8 with ill-formed bytes replaced by U+FFFD.
void append_quoted(SecretText& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = utf8_sequence(text.substr(i));
      out.append(length == 0 ? kReplacement : text.substr(i, length));
      i += length == 0 ? 1 : length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader over the text in place; decoded values of the record's fields
// go straight into wiped buffers.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Secrets, std::string> read() {
    Secrets secrets;
    auto error = read_into(secrets);
    if (!error) return secrets;
    // Fields read before the failure are dropped unseen.
    for (const Field& field : kFields) {
      if (auto& value = secrets.*field.member) platform::wipe(*value);
    }
    return std::unexpected(std::move(*error));
  }

 private:
  std::optional<std::string> read_into(Secrets& secrets) {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      fail(0, "byte-order mark before the value");
      return error_;
    }
    skip_space();
    std::optional<std::string> type_error;
    if (peek() == '{') {
      if (!read_record(secrets, type_error)) return error_;
    } else {
      auto kind = skip_value(0);
      if (!kind) return error_;
      type_error = "invalid type: " + std::string(*kind) + ", expected struct Secrets";
    }
    skip_space();
    if (pos_ != text_.size()) {
      fail(pos_, "syntax error");
      return error_;
    }
    return type_error;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Keeps the first error, with the position of the byte that caused it.
  bool fail(std::size_t offset, std::string message) {
    if (!error_) {
      utils::json::ParseError error{std::move(message), 1, 0};
      for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
          ++error.line;
          error.column = 0;
        } else {
          ++error.column;
        }
      }
      error_ = error.text();
    }
    return false;
  }
  bool expect(char c) {
    if (peek() != c || at_end()) return fail(pos_, "syntax error");
    ++pos_;
    return true;
  }

  // The top-level object: the record's fields are decoded, other members only checked.
  bool read_record(Secrets& secrets, std::optional<std::string>& type_error) {
    ++pos_;
    std::array<std::optional<std::string>, kFields.size()> field_errors;
    std::set<std::string> keys;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      std::size_t key_at = pos_;
      SecretText key;
      if (!read_string(&key)) return false;
      if (!keys.emplace(key.data(), key.size()).second) {
        return fail(key_at, "duplicate field `" + std::string(key.data(), key.size()) + "`");
      }
      skip_space();
      if (!expect(':')) return false;
      skip_space();
      std::size_t index = 0;
      while (index < kFields.size() && kFields[index].name != std::string_view(key.data(), key.size())) ++index;
      if (index < kFields.size() && peek() == '"') {
        SecretText value;
        if (!read_string(&value)) return false;
        secrets.*kFields[index].member = std::string(value.data(), value.size());
        platform::wipe(value);
      } else {
        auto kind = skip_value(1);
        if (!kind) return false;
        if (index < kFields.size() && *kind != "null") {
          field_errors[index] = "invalid type: " + std::string(*kind) + ", expected a string";
        }
      }
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (!expect('}')) return false;
      break;
    }
    for (auto& error : field_errors) {
      if (error) {
        type_error = std::move(error);
        break;
      }
    }
    return true;
  }

  // Checks one value and names its kind as the JSON layer does; `depth` counts the open
  // containers around it.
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
        if (!read_string(nullptr)) return std::nullopt;
        return "string";
      case 't': return literal("true", "boolean");
      case 'f': return literal("false", "boolean");
      case 'n': return literal("null", "null");
      default: return number();
    }
  }

  std::optional<std::string_view> skip_container(std::size_t depth) {
    const bool is_object = peek() == '{';
    const char close = is_object ? '}' : ']';
    const std::string_view kind = is_object ? "map" : "sequence";
    ++pos_;
    std::set<std::string> keys;
    skip_space();
    if (peek() == close && !at_end()) {
      ++pos_;
      return kind;
    }
    for (;;) {
      skip_space();
      if (is_object) {
        std::size_t key_at = pos_;
        SecretText key;
        if (!read_string(&key)) return std::nullopt;
        if (!keys.emplace(key.data(), key.size()).second) {
          fail(key_at, "duplicate field `" + std::string(key.data(), key.size()) + "`");
          return std::nullopt;
        }
        skip_space();
        if (!expect(':')) return std::nullopt;
        skip_space();
      }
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
    if (text_.substr(pos_, word.size()) != word) {
      fail(pos_, "syntax error");
      return std::nullopt;
    }
    pos_ += word.size();
    return kind;
  }

  std::optional<std::string_view> number() {
    auto digits = [&] {
      std::size_t start = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ > start;
    };
    bool is_float = false;
    if (peek() == '-') ++pos_;
    if (peek() == '0' && !at_end()) {
      ++pos_;
    } else if (!digits()) {
      fail(pos_, "syntax error");
      return std::nullopt;
    }
    if (peek() == '.' && !at_end()) {
      ++pos_;
      is_float = true;
      if (!digits()) {
        fail(pos_, "syntax error");
        return std::nullopt;
      }
    }
    if ((peek() == 'e' || peek() == 'E') && !at_end()) {
      ++pos_;
      is_float = true;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) {
        fail(pos_, "syntax error");
        return std::nullopt;
      }
    }
    return is_float ? "floating point" : "integer";
  }

  std::optional<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit(text_[pos_ + i]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  // A string at the position, decoded into `out` (or only checked when null).
  bool read_string(SecretText* out) {
    if (!expect('"')) return false;
    for (;;) {
      if (at_end()) return fail(pos_, "syntax error");
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail(pos_, "syntax error");
      if (c >= 0x80) {
        std::size_t length = utf8_sequence(text_.substr(pos_));
        if (length == 0) return fail(pos_, "syntax error");
        if (out != nullptr) out->append(text_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      if (c != '\\') {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      std::size_t escape_at = pos_++;
      char kind = peek();
      ++pos_;
      char plain = 0;
      switch (kind) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return fail(escape_at, "syntax error");
          std::uint32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(escape_at, "syntax error");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fail(escape_at, "syntax error");
            pos_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail(escape_at, "syntax error");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          if (out != nullptr) append_code_point(*out, cp);
          continue;
        }
        default: return fail(escape_at, "syntax error");
      }
      if (out != nullptr) out->push_back(plain);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

SecretText write_secrets_json(const Secrets& secrets) {
  SecretText out;
  out.reserve(128);
  out.push_back('{');
  for (const Field& field : kFields) {
    const auto& value = secrets.*field.member;
    if (!value) continue;
    if (out.size() > 1) out.push_back(',');
    append_quoted(out, field.name);
    out.push_back(':');
    append_quoted(out, *value);
  }
  out.push_back('}');
  return out;
}

std::expected<Secrets, std::string> read_secrets_json(std::string_view text) { return Reader(text).read(); }

}  // namespace drel::sync_service
