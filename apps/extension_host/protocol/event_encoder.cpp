/*
 * Writes event messages straight to JSON member text, without a JSON tree. encode_event_members
 * picks the write overload for the record, which calls MemberWriter once per member; the writer
 * puts each quoted key and its value into a MembersBuilder, whose finished result is returned.
 * Messages that are not events go to encode_msg_members. The order of calls in each write overload
 * is the order of the output, so a new member must be put at its sorted place.
 */
#include "extension_host/protocol/event_encoder.h"

#include <algorithm>
#include <charconv>

#include "drel-utils/json.h"
#include "extension_host/utf8.h"

namespace drel::ext_host {
namespace {

// Each event's members are written in ascending byte order of their keys ("t" before "text"
// before "ts"), so no sorting is needed; the tests hold the order to the general encoder's.
class MemberWriter {
 public:
  // Keeps a view of the tag, which must stay alive until tag() has copied it.
  explicit MemberWriter(std::string_view tag) : tag_(tag) {}

  void text(std::string_view key, std::string_view value) { append_text(start(key), value); }
  void number(std::string_view key, std::integral auto value) {
    std::string& member = start(key);
    // The longest 64-bit integers take 20 characters including any sign, so the result of to_chars
    // needs no check.
    char digits[24];
    member.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }
  void boolean(std::string_view key, bool value) { start(key).append(value ? "true" : "false"); }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    std::string& member = start(key);
    member.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) member.push_back(',');
      append_text(member, values[i]);
    }
    member.push_back(']');
  }
  void rect(std::string_view key, const std::array<std::int32_t, 4>& values) {
    std::string& member = start(key);
    member.push_back('[');
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) member.push_back(',');
      // -2147483648 is the longest value, with 11 characters.
      char digits[16];
      member.append(digits, std::to_chars(digits, digits + sizeof digits, values[i]).ptr);
    }
    member.push_back(']');
  }
  // The members every message has.
  void tag() { text("t", tag_); }
  void version() { number("v", 1); }

  // Moves the builder's content out, so it takes an expiring writer and must be the last call.
  EncodedMembers finish() && { return std::move(builder_).finish(); }

 private:
  // The key is written without escaping, so it must be a plain name. The value has to be appended
  // to the returned string before the next member is started.
  std::string& start(std::string_view key) { return builder_.start(key).append(1, '"').append(key).append("\":"); }
  // Printable ASCII and well-formed UTF-8 stand as they are; texts with a quote, a backslash
  // or a control character take the JSON writer's escapes.
  static void append_text(std::string& out, std::string_view value) {
    // Bytes from 0x80 up pass for now and are judged by the UTF-8 check below. DEL (0x7f) does not
    // count as plain and goes to the JSON writer.
    bool plain = std::ranges::all_of(value, [](char c) {
      auto b = static_cast<unsigned char>(c);
      return (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') || b >= 0x80;
    });
    if (plain && is_valid_utf8(value)) {
      out.append(1, '"').append(value).append(1, '"');
    } else {
      out.append(utils::json::dump_compact(utils::json::Value(std::string(value))));
    }
  }

  // About what a key event takes, so that most events are encoded in one allocation.
  MembersBuilder builder_{192};
  std::string_view tag_;
};

void write(MemberWriter& w, const KeyEvent& e) {
  w.text("app", e.app);
  w.text("class", e.class_);
  w.boolean("handled", e.handled);
  // A missing key and an empty mods list are left out altogether, not written as null or [].
  if (e.key) w.text("key", *e.key);
  if (!e.mods.empty()) w.texts("mods", e.mods);
  w.boolean("observed", e.observed);
  w.number("sid", e.sid);
  w.tag();
  w.number("ts", e.ts);
  w.version();
}
void write(MemberWriter& w, const ModeEvent& e) {
  w.boolean("chinese", e.chinese);
  w.boolean("full_width", e.full_width);
  w.text("schema", e.schema);
  w.tag();
  w.number("ts", e.ts);
  w.version();
}
void write(MemberWriter& w, const CompositionEvent& e) {
  w.text("app", e.app);
  w.text("code", e.code);
  w.number("sid", e.sid);
  w.tag();
  w.number("ts", e.ts);
  w.version();
}
void write(MemberWriter& w, const CandidatesEvent& e) {
  w.text("app", e.app);
  w.texts("items", e.items);
  w.number("page", e.page);
  w.number("selected", e.selected);
  w.number("sid", e.sid);
  w.tag();
  w.number("ts", e.ts);
  w.version();
}
void write(MemberWriter& w, const CommitEvent& e) {
  w.text("app", e.app);
  // Left out when the commit carries no rectangle.
  if (e.rect) w.rect("rect", *e.rect);
  w.number("sid", e.sid);
  w.text("source", e.source);
  w.tag();
  // "text" goes between "t" and "ts": a prefix sorts first, and "e" comes before "s".
  w.text("text", e.text);
  w.number("ts", e.ts);
  w.version();
}
void write(MemberWriter& w, const PresenceEvent& e) {
  w.boolean("focused", e.focused);
  w.tag();
  w.number("terminals", e.terminals);
  w.number("ts", e.ts);
  w.version();
}
void write(MemberWriter& w, const LifecycleEvent& e) {
  w.text("event", e.event);
  w.tag();
  w.number("ts", e.ts);
  w.version();
}

}  // namespace

EncodedMembers encode_event_members(const Msg& msg) {
  if (!is_event(msg)) return encode_msg_members(msg);
  MemberWriter writer(msg_tag(msg));
  std::visit(
      [&writer](const auto& record) {
        // std::visit compiles this for every type in Msg, including those with no write overload.
        // The requires test removes the call for them, and the check at the top has already sent
        // non-events elsewhere.
        if constexpr (requires { write(writer, record); }) write(writer, record);
      },
      msg);
  return std::move(writer).finish();
}

}  // namespace drel::ext_host
