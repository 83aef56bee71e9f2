/*
 * Reads event bodies in two steps without a JSON tree. Scanner walks the bytes once and fills
 * fixed tables of members and list elements; Fields then looks members up by key and converts them
 * into the fields of the event picked by the "t" member. A refusal at any point gives no message,
 * and decode_core_frame then passes the whole body to decode_msg_frame. The tables hold views into
 * the body, so it must stay alive until the record has copied its texts.
 */
#include "extension_host/protocol/core_frame_decoder.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "extension_host/protocol/msg_codec.h"
#include "extension_host/utf8.h"

namespace drel::ext_host {
namespace {

// One scalar or flat list as it stands in the body. Numbers with a fraction or an exponent,
// escapes, objects and nested lists are outside the plain shapes and are never tokens.
struct Token {
  enum class Kind : std::uint8_t { String, Unsigned, Negative, True, False, Null, List };
  // Tells which of the fields below have meaning; the others may hold leftovers and must not be
  // read.
  Kind kind = Kind::Null;
  std::string_view text;     // String: the bytes between the quotes
  std::uint64_t number = 0;  // Unsigned: the value; Negative: its magnitude
  // With "mods":["a","b"] followed by "rect":[1,2,3,4], mods has first 0 and count 2, rect has
  // first 2 and count 4.
  std::uint32_t first = 0;   // List: its elements in the scanner's element table
  std::uint32_t count = 0;
};

struct Member {
  std::string_view key;
  Token value;
};

// A flat JSON object, read with the strictness of the project's JSON layer. Every "no" means
// "not a plain shape", never "invalid": the reference decoder decides what an odd body is.
class Scanner {
 public:
  // Borrows the text. One scanner serves one call of object(), since the position and the counts
  // are not reset.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool object() {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return end();
    for (;;) {
      // The table is full: a 25th member leaves the body to the reference decoder instead of being
      // dropped.
      if (member_count_ == members_.size()) return false;
      Member& member = members_[member_count_++];
      if (!string(member.key)) return false;
      for (std::size_t i = 0; i + 1 < member_count_; ++i)
        if (members_[i].key == member.key) return false;  // a repeated key: the last one counts there
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (!value(member.value, true)) return false;
      skip_space();
      if (take('}')) return end();
      if (!take(',')) return false;
      skip_space();
    }
  }

  std::span<const Member> members() const { return {members_.data(), member_count_}; }
  std::span<const Token> elements() const { return {elements_.data(), element_count_}; }

 private:
  // Only JSON white space may follow the closing brace. A NUL byte is not white space, so it is
  // refused as well.
  bool end() {
    skip_space();
    return at_ == text_.size();
  }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // The kind is set before the value is known to be good. That does no harm, as a false result
  // ends the whole scan and the tables go unused.
  bool value(Token& out, bool list_allowed) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '"': out.kind = Token::Kind::String; return string(out.text);
      case 't': out.kind = Token::Kind::True; return word("true");
      case 'f': out.kind = Token::Kind::False; return word("false");
      case 'n': out.kind = Token::Kind::Null; return word("null");
      // Elements are read with list_allowed false. This limits the recursion to one level and
      // keeps the elements of a list next to each other in the table.
      case '[': return list_allowed && list(out);
      default: return number(out);
    }
  }

  bool list(Token& out) {
    ++at_;
    out.kind = Token::Kind::List;
    out.first = static_cast<std::uint32_t>(element_count_);
    out.count = 0;
    skip_space();
    if (take(']')) return true;
    for (;;) {
      // The 64 slots are shared by all lists of the body, so the limit is on their sum, not on
      // each list.
      if (element_count_ == elements_.size()) return false;
      if (!value(elements_[element_count_++], false)) return false;
      ++out.count;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  // What follows the word is not checked here: in "truex" the "x" fails later, where the caller
  // expects a comma or a closing bracket.
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Without escapes and control characters; any other bytes must be well-formed UTF-8.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    std::size_t start = at_;
    // Lets pure ASCII texts skip the UTF-8 check.
    bool ascii = true;
    for (; at_ < text_.size(); ++at_) {
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    // The text ran out before a closing quote.
    if (at_ == text_.size()) return false;
    out = text_.substr(start, at_ - start);
    ++at_;
    return ascii || is_valid_utf8(out);
  }

  // Integers only; one that does not fit 64 bits is read as a float by the reference.
  bool number(Token& out) {
    bool negative = take('-');
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
    std::uint64_t value = 0;
    // A leading zero stands alone. In "01" the scan stops after the 0, and the check below refuses
    // the digit that follows.
    if (text_[at_] == '0') {
      ++at_;
    } else {
      for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
        // For 18446744073709551616 the multiplication still fits, giving 18446744073709551610, and
        // adding the last 6 overflows.
        if (__builtin_mul_overflow(value, 10U, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(text_[at_] - '0'), &value))
          return false;
      }
    }
    if (at_ < text_.size() &&
        (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E' || (text_[at_] >= '0' && text_[at_] <= '9')))
      return false;
    // A magnitude of exactly 2^63 is let through, being that of the lowest signed 64-bit value.
    if (negative && value > std::uint64_t{1} << 63) return false;
    // "-0" stays Negative with magnitude 0, so a signed field reads it as 0 while an unsigned
    // field refuses it.
    out.kind = negative ? Token::Kind::Negative : Token::Kind::Unsigned;
    out.number = value;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  // Fixed tables inside the object keep the scan free of heap allocation.
  std::array<Member, 24> members_;
  std::size_t member_count_ = 0;
  std::array<Token, 64> elements_;
  std::size_t element_count_ = 0;
};

// The members of the body by key, converted to field types with the reference's rules for the
// values it accepts; "false" wherever the reference would fail.
class Fields {
 public:
  // Keeps spans into the scanner's tables, so the scanner must outlive this object and stay
  // unmoved.
  explicit Fields(const Scanner& scanner) : members_(scanner.members()), elements_(scanner.elements()) {}

  const Token* find(std::string_view key) const {
    for (const Member& m : members_)
      if (m.key == key) return &m.value;
    return nullptr;
  }

  // After a false result, here and in the two methods below, out may be partly written, so the
  // caller must drop the record.
  template <class T>
  bool required(std::string_view key, T& out) const {
    const Token* token = find(key);
    return token != nullptr && read(*token, out);
  }
  // A missing key leaves the record's own initial value in place. An explicit null is a failure,
  // as no read overload accepts Null.
  template <class T>
  bool defaulted(std::string_view key, T& out) const {
    const Token* token = find(key);
    return token == nullptr || read(*token, out);
  }
  // Here null counts as missing. Any other value must convert, so "key":5 fails rather than
  // leaving the field empty.
  template <class T>
  bool optional(std::string_view key, std::optional<T>& out) const {
    const Token* token = find(key);
    if (token == nullptr || token->kind == Token::Kind::Null) return true;
    return read(*token, out.emplace());
  }

  // "seq" and "dropped": a non-negative integer, else 0.
  std::uint64_t counter(std::string_view key) const {
    // Unlike the fields of a record, a wrong type is no failure here: "seq":"3" gives 0 and the
    // event is still decoded.
    const Token* token = find(key);
    return token != nullptr && token->kind == Token::Kind::Unsigned ? token->number : 0;
  }

 private:
  static bool read(const Token& t, std::uint64_t& out) {
    if (t.kind != Token::Kind::Unsigned) return false;
    out = t.number;
    return true;
  }
  static bool read(const Token& t, std::uint32_t& out) {
    if (t.kind != Token::Kind::Unsigned || t.number > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(t.number);
    return true;
  }
  static bool read(const Token& t, std::int32_t& out) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (t.kind == Token::Kind::Unsigned && t.number <= kMax) {
      out = static_cast<std::int32_t>(t.number);
      return true;
    }
    // The negative side reaches one further: magnitude 2147483648 is accepted and gives
    // -2147483648. The negation is done in 64 bits because that magnitude does not fit an int32_t.
    if (t.kind == Token::Kind::Negative && t.number <= kMax + 1) {
      out = static_cast<std::int32_t>(-static_cast<std::int64_t>(t.number));
      return true;
    }
    return false;
  }
  static bool read(const Token& t, bool& out) {
    if (t.kind != Token::Kind::True && t.kind != Token::Kind::False) return false;
    out = t.kind == Token::Kind::True;
    return true;
  }
  static bool read(const Token& t, std::string& out) {
    if (t.kind != Token::Kind::String) return false;
    out.assign(t.text);
    return true;
  }
  bool read(const Token& t, std::vector<std::string>& out) const {
    if (t.kind != Token::Kind::List) return false;
    out.resize(t.count);
    // One element of another type fails the whole list.
    for (std::uint32_t i = 0; i < t.count; ++i)
      if (!read(elements_[t.first + i], out[i])) return false;
    return true;
  }
  bool read(const Token& t, std::array<std::int32_t, 4>& out) const {
    // Exactly four elements: a shorter or longer list is left to the reference decoder.
    if (t.kind != Token::Kind::List || t.count != 4) return false;
    for (std::uint32_t i = 0; i < 4; ++i)
      if (!read(elements_[t.first + i], out[i])) return false;
    return true;
  }

  std::span<const Member> members_;
  std::span<const Token> elements_;
};

// Each event's fields, in declaration order, read as its record says.
std::optional<Msg> key_event(const Fields& f) {
  KeyEvent e;
  // The chain stops at the first field that fails. Keys that are not asked for are ignored, but
  // they still had to pass the scanner.
  if (f.required("ts", e.ts) && f.defaulted("sid", e.sid) && f.defaulted("app", e.app) && f.optional("key", e.key) &&
      f.defaulted("mods", e.mods) && f.required("class", e.class_) && f.defaulted("handled", e.handled) &&
      f.defaulted("observed", e.observed))
    return e;
  return std::nullopt;
}
std::optional<Msg> mode_event(const Fields& f) {
  ModeEvent e;
  if (f.required("ts", e.ts) && f.required("chinese", e.chinese) && f.required("full_width", e.full_width) &&
      f.defaulted("schema", e.schema))
    return e;
  return std::nullopt;
}
std::optional<Msg> composition_event(const Fields& f) {
  CompositionEvent e;
  if (f.required("ts", e.ts) && f.defaulted("sid", e.sid) && f.defaulted("app", e.app) && f.required("code", e.code))
    return e;
  return std::nullopt;
}
std::optional<Msg> candidates_event(const Fields& f) {
  CandidatesEvent e;
  if (f.required("ts", e.ts) && f.defaulted("sid", e.sid) && f.defaulted("app", e.app) && f.defaulted("page", e.page) &&
      f.defaulted("selected", e.selected) && f.required("items", e.items))
    return e;
  return std::nullopt;
}
std::optional<Msg> commit_event(const Fields& f) {
  CommitEvent e;
  if (f.required("ts", e.ts) && f.defaulted("sid", e.sid) && f.defaulted("app", e.app) && f.required("text", e.text) &&
      f.defaulted("source", e.source) && f.optional("rect", e.rect))
    return e;
  return std::nullopt;
}
std::optional<Msg> presence_event(const Fields& f) {
  PresenceEvent e;
  if (f.required("ts", e.ts) && f.defaulted("terminals", e.terminals) && f.defaulted("focused", e.focused)) return e;
  return std::nullopt;
}
std::optional<Msg> lifecycle_event(const Fields& f) {
  LifecycleEvent e;
  if (f.required("ts", e.ts) && f.required("event", e.event)) return e;
  return std::nullopt;
}

// Pairs the value of "t" with the function that reads such a body.
struct EventShape {
  std::string_view tag;
  std::optional<Msg> (*read)(const Fields&);
};
// Tags outside this table, such as "hello" or "config", have no direct reading and end in
// decode_msg_frame. A new event needs its reader and an entry here.
constexpr std::array<EventShape, 7> kEvents = {{{"key", key_event},
                                                {"mode", mode_event},
                                                {"composition", composition_event},
                                                {"candidates", candidates_event},
                                                {"commit", commit_event},
                                                {"presence", presence_event},
                                                {"lifecycle", lifecycle_event}}};

}  // namespace

std::optional<FrameEnvelope> decode_plain_event(std::string_view body) {
  Scanner scanner(body);
  if (!scanner.object()) return std::nullopt;
  Fields fields(scanner);
  const Token* tag = fields.find("t");
  if (tag == nullptr || tag->kind != Token::Kind::String) return std::nullopt;
  for (const EventShape& shape : kEvents) {
    // Compared byte for byte, so "Key" matches nothing.
    if (shape.tag != tag->text) continue;
    auto msg = shape.read(fields);
    if (!msg) return std::nullopt;
    // The message owns its texts by now, since read() copied them out of the body.
    return FrameEnvelope{std::move(*msg), fields.counter("seq"), fields.counter("dropped")};
  }
  return std::nullopt;
}

std::expected<FrameEnvelope, std::string> decode_core_frame(std::string_view body) {
  // A refused body is read a second time from its start. Error texts therefore come from
  // decode_msg_frame alone.
  if (auto plain = decode_plain_event(body)) return std::move(*plain);
  return decode_msg_frame(body);
}

}  // namespace drel::ext_host
