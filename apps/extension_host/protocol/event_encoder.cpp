#include "extension_host/protocol/event_encoder.h"

#include <algorithm>
#include <charconv>

#include "drel-utils/json.h"
#include "extension_host/utf8.h"

namespace drel::ext_host {
namespace {

class MemberWriter {
 public:
  explicit MemberWriter(EncodedMembers& out) : out_(out) { out_.members.reserve(12); }

  void text(std::string_view key, const std::string& value) { append_text(start(key), value); }
  void number(std::string_view key, std::integral auto value) {
    std::string& member = start(key);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    member.append(digits, end);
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
      char digits[16];
      member.append(digits, std::to_chars(digits, digits + sizeof digits, values[i]).ptr);
    }
    member.push_back(']');
  }

  // Members in ascending byte order of their keys, as every body holds them.
  void finish(std::string_view tag) {
    text("t", std::string(tag));
    number("v", 1);
    std::ranges::sort(out_.members, {}, &std::pair<std::string, std::string>::first);
  }

 private:
  std::string& start(std::string_view key) {
    auto& [name, member] = out_.members.emplace_back(std::string(key), std::string());
    member.reserve(key.size() + 24);
    member.append(1, '"').append(key).append("\":");
    return member;
  }
  // Printable ASCII and well-formed UTF-8 stand as they are; texts with a quote, a backslash
  // or a control character take the JSON writer's escapes.
  static void append_text(std::string& out, const std::string& value) {
    bool plain = std::ranges::all_of(value, [](char c) {
      auto b = static_cast<unsigned char>(c);
      return (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') || b >= 0x80;
    });
    if (plain && is_valid_utf8(value)) {
      out.append(1, '"').append(value).append(1, '"');
    } else {
      out.append(utils::json::dump_compact(utils::json::Value(value)));
    }
  }

  EncodedMembers& out_;
};

void write(MemberWriter& w, const KeyEvent& e) {
  w.number("ts", e.ts);
  w.number("sid", e.sid);
  w.text("app", e.app);
  if (e.key) w.text("key", *e.key);
  if (!e.mods.empty()) w.texts("mods", e.mods);
  w.text("class", e.class_);
  w.boolean("handled", e.handled);
  w.boolean("observed", e.observed);
}
void write(MemberWriter& w, const ModeEvent& e) {
  w.number("ts", e.ts);
  w.boolean("chinese", e.chinese);
  w.boolean("full_width", e.full_width);
  w.text("schema", e.schema);
}
void write(MemberWriter& w, const CompositionEvent& e) {
  w.number("ts", e.ts);
  w.number("sid", e.sid);
  w.text("app", e.app);
  w.text("code", e.code);
}
void write(MemberWriter& w, const CandidatesEvent& e) {
  w.number("ts", e.ts);
  w.number("sid", e.sid);
  w.text("app", e.app);
  w.number("page", e.page);
  w.number("selected", e.selected);
  w.texts("items", e.items);
}
void write(MemberWriter& w, const CommitEvent& e) {
  w.number("ts", e.ts);
  w.number("sid", e.sid);
  w.text("app", e.app);
  w.text("text", e.text);
  w.text("source", e.source);
  if (e.rect) w.rect("rect", *e.rect);
}
void write(MemberWriter& w, const PresenceEvent& e) {
  w.number("ts", e.ts);
  w.number("terminals", e.terminals);
  w.boolean("focused", e.focused);
}
void write(MemberWriter& w, const LifecycleEvent& e) {
  w.number("ts", e.ts);
  w.text("event", e.event);
}

}  // namespace

EncodedMembers encode_event_members(const Msg& msg) {
  if (!is_event(msg)) return encode_msg_members(msg);
  EncodedMembers out;
  MemberWriter writer(out);
  std::visit(
      [&writer](const auto& record) {
        if constexpr (requires { write(writer, record); }) write(writer, record);
      },
      msg);
  writer.finish(msg_tag(msg));
  return out;
}

}  // namespace drel::ext_host
