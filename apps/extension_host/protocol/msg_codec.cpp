#include "extension_host/protocol/msg_codec.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <type_traits>

#include "drel-frames/frames.h"
#include "extension_host/protocol/value_errors.h"

namespace drel::ext_host {
namespace {

using utils::json::Value;
using Result = std::expected<void, std::string>;

// ---- converting one member to one field type -------------------------------------------

template <class T>
struct Codec;

template <>
struct Codec<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
      if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
      return std::unexpected(invalid_value(v, "u64"));
    }
    return std::unexpected(invalid_type(v, "u64"));
  }
  static Value write(std::uint64_t v) { return v; }
};

template <>
struct Codec<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const Value& v) {
    if (v.is_number_unsigned() || v.is_number_integer()) {
      bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                         : (v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFLL);
      if (fits) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
      return std::unexpected(invalid_value(v, "u32"));
    }
    return std::unexpected(invalid_type(v, "u32"));
  }
  static Value write(std::uint32_t v) { return v; }
};

template <>
struct Codec<std::int32_t> {
  static std::expected<std::int32_t, std::string> read(const Value& v) {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return static_cast<std::int32_t>(v.get<std::uint64_t>());
      return std::unexpected(invalid_value(v, "i32"));
    }
    if (v.is_number_integer()) {
      auto wide = v.get<std::int64_t>();
      if (wide >= std::numeric_limits<std::int32_t>::min() && wide <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(wide);
      return std::unexpected(invalid_value(v, "i32"));
    }
    return std::unexpected(invalid_type(v, "i32"));
  }
  static Value write(std::int32_t v) { return v; }
};

template <>
struct Codec<bool> {
  static std::expected<bool, std::string> read(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  static Value write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static std::expected<std::string, std::string> read(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(invalid_type(v, "a string"));
  }
  static Value write(const std::string& v) { return v; }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Value& element : v) {
      auto item = Codec<T>::read(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Value write(const std::vector<T>& v) {
    Value out = Value::array();
    for (const T& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
};

template <>
struct Codec<std::array<std::int32_t, 4>> {
  static std::expected<std::array<std::int32_t, 4>, std::string> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of length 4"));
    std::array<std::int32_t, 4> out{};
    for (std::size_t i = 0; i < v.size() && i < 4; ++i) {
      auto item = Codec<std::int32_t>::read(v[i]);
      if (!item) return std::unexpected(item.error());
      out[i] = *item;
    }
    if (v.size() < 4) return std::unexpected(invalid_length(v.size(), "an array of length 4"));
    if (v.size() > 4) return std::unexpected(invalid_length(v.size(), "4 elements in sequence"));
    return out;
  }
  static Value write(const std::array<std::int32_t, 4>& v) { return Value::array({v[0], v[1], v[2], v[3]}); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::read(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>{std::move(*inner)};
  }
  static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(nullptr); }
};

template <>
struct Codec<JsonMap> {
  static std::expected<JsonMap, std::string> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    JsonMap out;
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), it.value());
    return out;
  }
  static Value write(const JsonMap& v) {
    Value out = Value::object();
    for (const auto& [key, value] : v) out[key] = value;
    return out;
  }
};

std::span<const Value> elements_of(const Value& array) {
  const auto& items = array.get_ref<const Value::array_t&>();
  return {items.data(), items.size()};
}

// ---- records as tables of fields ----------------------------------------------------------

enum class Reading { Required, Defaulted, Optional };
enum class Writing { Always, OmitEmpty, OmitAbsent };

template <class S>
struct Field {
  std::string_view key;
  Reading reading;
  Result (*decode)(const Value&, S&);
  void (*encode)(const S&, Value&, std::string_view);
};

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Owner = C;
  using Type = T;
};

template <auto M>
Result decode_member(const Value& v, typename MemberOf<decltype(M)>::Owner& s) {
  auto value = Codec<typename MemberOf<decltype(M)>::Type>::read(v);
  if (!value) return std::unexpected(value.error());
  s.*M = std::move(*value);
  return {};
}

template <auto M, Writing W>
void encode_member(const typename MemberOf<decltype(M)>::Owner& s, Value& out, std::string_view key) {
  const auto& member = s.*M;
  if constexpr (W == Writing::OmitEmpty) {
    if (member.empty()) return;
  } else if constexpr (W == Writing::OmitAbsent) {
    if (!member.has_value()) return;
  }
  out[std::string(key)] = Codec<typename MemberOf<decltype(M)>::Type>::write(member);
}

template <auto M, Writing W = Writing::Always>
constexpr Field<typename MemberOf<decltype(M)>::Owner> field(std::string_view key, Reading reading) {
  return {key, reading, &decode_member<M>, &encode_member<M, W>};
}

template <class S>
struct Record;  // name (for positional errors) and the field table of each record type

#define DREL_RECORD(Type, Name, ...)                                          \
  template <>                                                                 \
  struct Record<Type> {                                                       \
    static constexpr std::string_view name = Name;                            \
    static constexpr auto fields = std::to_array<Field<Type>>({__VA_ARGS__}); \
  }

using enum Reading;

DREL_RECORD(Hello, "Hello", field<&Hello::protocol>("protocol", Defaulted), field<&Hello::want>("want", Defaulted));
DREL_RECORD(Welcome, "Welcome", field<&Welcome::protocol>("protocol", Required),
            field<&Welcome::granted>("granted", Required), field<&Welcome::core>("core", Required));
DREL_RECORD(Subscribe, "Subscribe", field<&Subscribe::events>("events", Defaulted));
DREL_RECORD(KeyEvent, "KeyEvent", field<&KeyEvent::ts>("ts", Required), field<&KeyEvent::sid>("sid", Defaulted),
            field<&KeyEvent::app>("app", Defaulted), field<&KeyEvent::key, Writing::OmitAbsent>("key", Optional),
            field<&KeyEvent::mods, Writing::OmitEmpty>("mods", Defaulted), field<&KeyEvent::class_>("class", Required),
            field<&KeyEvent::handled>("handled", Defaulted), field<&KeyEvent::observed>("observed", Defaulted));
DREL_RECORD(ModeEvent, "ModeEvent", field<&ModeEvent::ts>("ts", Required),
            field<&ModeEvent::chinese>("chinese", Required), field<&ModeEvent::full_width>("full_width", Required),
            field<&ModeEvent::schema>("schema", Defaulted));
DREL_RECORD(CompositionEvent, "CompositionEvent", field<&CompositionEvent::ts>("ts", Required),
            field<&CompositionEvent::sid>("sid", Defaulted), field<&CompositionEvent::app>("app", Defaulted),
            field<&CompositionEvent::code>("code", Required));
DREL_RECORD(CandidatesEvent, "CandidatesEvent", field<&CandidatesEvent::ts>("ts", Required),
            field<&CandidatesEvent::sid>("sid", Defaulted), field<&CandidatesEvent::app>("app", Defaulted),
            field<&CandidatesEvent::page>("page", Defaulted), field<&CandidatesEvent::selected>("selected", Defaulted),
            field<&CandidatesEvent::items>("items", Required));
DREL_RECORD(CommitEvent, "CommitEvent", field<&CommitEvent::ts>("ts", Required),
            field<&CommitEvent::sid>("sid", Defaulted), field<&CommitEvent::app>("app", Defaulted),
            field<&CommitEvent::text>("text", Required), field<&CommitEvent::source>("source", Defaulted),
            field<&CommitEvent::rect, Writing::OmitAbsent>("rect", Optional));
DREL_RECORD(PresenceEvent, "PresenceEvent", field<&PresenceEvent::ts>("ts", Required),
            field<&PresenceEvent::terminals>("terminals", Defaulted),
            field<&PresenceEvent::focused>("focused", Defaulted));
DREL_RECORD(LifecycleEvent, "LifecycleEvent", field<&LifecycleEvent::ts>("ts", Required),
            field<&LifecycleEvent::event>("event", Required));
DREL_RECORD(ExtensionGrant, "ExtensionGrant", field<&ExtensionGrant::id>("id", Required),
            field<&ExtensionGrant::granted>("granted", Defaulted),
            field<&ExtensionGrant::options, Writing::OmitEmpty>("options", Defaulted));
DREL_RECORD(Config, "Config", field<&Config::extensions>("extensions", Defaulted));
DREL_RECORD(Options, "Options", field<&Options::values>("values", Defaulted));
DREL_RECORD(ExtensionStatus, "ExtensionStatus", field<&ExtensionStatus::id>("id", Required),
            field<&ExtensionStatus::state>("state", Required), field<&ExtensionStatus::restarts>("restarts", Defaulted),
            field<&ExtensionStatus::dropped>("dropped", Defaulted),
            field<&ExtensionStatus::error, Writing::OmitAbsent>("error", Optional));
DREL_RECORD(Status, "Status", field<&Status::extensions>("extensions", Defaulted));

#undef DREL_RECORD

template <class S>
constexpr bool has_fields = requires {
  Record<S>::fields;
};

// Reads the members of an object: present members in ascending key order (the order the
// parsed object keeps), then the first required field that was not seen.
template <class S>
std::expected<S, std::string> decode_object(const Value& object) {
  S out{};
  if constexpr (has_fields<S>) {
    constexpr auto& fields = Record<S>::fields;
    std::array<bool, fields.size()> seen{};
    for (auto it = object.begin(); it != object.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        seen[i] = true;
        if (auto r = fields[i].decode(it.value(), out); !r) return std::unexpected(r.error());
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].reading == Required) return std::unexpected(utils::json::missing_field(fields[i].key));
  }
  return out;
}

// The positional form: the elements are the fields in declaration order.
template <class S>
std::expected<S, std::string> decode_sequence(std::span<const Value> elements) {
  S out{};
  if constexpr (has_fields<S>) {
    constexpr auto& fields = Record<S>::fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= elements.size()) {
        if (fields[i].reading == Required)
          return std::unexpected(invalid_length(
              i, "struct " + std::string(Record<S>::name) + " with " + std::to_string(fields.size()) + " elements"));
        continue;
      }
      if (auto r = fields[i].decode(elements[i], out); !r) return std::unexpected(r.error());
    }
    if (elements.size() > fields.size())
      return std::unexpected(invalid_length(elements.size(), std::to_string(fields.size()) + " elements in sequence"));
  } else if (!elements.empty()) {
    return std::unexpected(invalid_length(elements.size(), "0 elements in sequence"));
  }
  return out;
}

template <class S>
void encode_object(const S& record, Value& out) {
  if constexpr (has_fields<S>)
    for (const auto& f : Record<S>::fields) f.encode(record, out, f.key);
}

// Nested records ("extensions" of config and status) read like a message body.
template <class S>
requires(std::is_same_v<S, ExtensionGrant> || std::is_same_v<S, ExtensionStatus>) struct Codec<S> {
  static std::expected<S, std::string> read(const Value& v) {
    if (v.is_object()) return decode_object<S>(v);
    if (v.is_array()) return decode_sequence<S>(elements_of(v));
    return std::unexpected(invalid_type(v, "struct " + std::string(Record<S>::name)));
  }
  static Value write(const S& v) {
    Value out = Value::object();
    encode_object(v, out);
    return out;
  }
};

// ---- the tagged union ---------------------------------------------------------------------

constexpr std::array<std::string_view, std::variant_size_v<Msg>> kTags = {
    "hello",  "welcome",  "subscribe", "ping",   "pong",    "key",      "mode",   "composition", "candidates",
    "commit", "presence", "lifecycle", "config", "options", "shutdown", "status", "unknown"};
constexpr std::size_t kUnknownIndex = std::variant_size_v<Msg> - 1;

std::size_t index_of_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kUnknownIndex; ++i)
    if (kTags[i] == tag) return i;
  return kUnknownIndex;
}

template <std::size_t I = 0>
std::expected<Msg, std::string> decode_alternative(std::size_t index, const Value& body) {
  if constexpr (I < std::variant_size_v<Msg>) {
    if (index != I) return decode_alternative<I + 1>(index, body);
    using S = std::variant_alternative_t<I, Msg>;
    std::expected<S, std::string> record =
        body.is_object() ? decode_object<S>(body) : decode_sequence<S>(elements_of(body).subspan(1));
    if (!record) return std::unexpected(record.error());
    return Msg(std::in_place_index<I>, std::move(*record));
  } else {
    return std::unexpected(std::string("unreachable"));
  }
}

// "seq" and "dropped" are taken only as non-negative integers; anything else counts as 0.
std::uint64_t counter(const Value& body, std::string_view key) {
  const Value* v = utils::json::find_field(body, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

// The JSON layer reports every malformed text as a syntax error; peers expect to tell an
// empty or cut-off body and text after the value apart.
std::string syntax_message(std::string_view body, const utils::json::ParseError& error) {
  if (error.message != "syntax error") return error.text();
  utils::json::ParseError refined = error;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    refined.message = "EOF while parsing a value";
  } else {
    nlohmann::detail::json_sax_acceptor<Value> acceptor;
    bool first_value_ok = false;
    try {
      first_value_ok =
          Value::sax_parse(body.begin(), body.end(), &acceptor, nlohmann::json::input_format_t::json, false);
    } catch (const std::exception&) {
      first_value_ok = false;
    }
    if (first_value_ok) refined.message = "trailing characters";
  }
  return refined.text();
}

}  // namespace

std::expected<FrameEnvelope, std::string> decode_msg_frame(std::string_view body) {
  auto parsed = utils::json::parse_strict(body, {.reject_duplicate_keys = false, .max_depth = 127});
  if (!parsed) return std::unexpected(syntax_message(body, parsed.error()));
  const Value& value = *parsed;
  FrameEnvelope frame;
  std::size_t index = kUnknownIndex;
  if (value.is_object()) {
    frame.seq = counter(value, "seq");
    frame.dropped = counter(value, "dropped");
    const Value* tag = utils::json::find_field(value, "t");
    if (tag == nullptr) return std::unexpected(utils::json::missing_field("t"));
    if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
    index = index_of_tag(tag->get_ref<const std::string&>());
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(invalid_length(0, "internally tagged enum Msg"));
    if (!value[0].is_string()) return std::unexpected(invalid_type(value[0], "variant identifier"));
    index = index_of_tag(value[0].get_ref<const std::string&>());
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum Msg"));
  }
  // Ping, pong, shutdown and unknown skip every member, in either form.
  if (index == 3 || index == 4 || index == 14 || index == kUnknownIndex) {
    frame.msg = index == kUnknownIndex ? Msg(Unknown{}) : std::move(*decode_alternative(index, Value::object()));
    return frame;
  }
  auto msg = decode_alternative(index, value);
  if (!msg) return std::unexpected(msg.error());
  frame.msg = std::move(*msg);
  return frame;
}

namespace {

// Texts of printable ASCII without a quote or a backslash, and integers and booleans, are
// written here as the JSON writer would write them, without its general machinery: an event's
// members are mostly such, and encoding them is on the way of every relayed event.
bool plain_text(const std::string& text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

void append_quoted(std::string& out, const std::string& text) { out.append(1, '"').append(text).append(1, '"'); }

void append_value(std::string& out, const Value& value) {
  if (value.is_string() && plain_text(value.get_ref<const std::string&>())) {
    append_quoted(out, value.get_ref<const std::string&>());
  } else if (value.is_number_unsigned()) {
    out.append(std::to_string(value.get<std::uint64_t>()));
  } else if (value.is_number_integer()) {
    out.append(std::to_string(value.get<std::int64_t>()));
  } else if (value.is_boolean()) {
    out.append(value.get<bool>() ? "true" : "false");
  } else {
    out.append(utils::json::dump_compact(value));
  }
}

// `"key":value`.
std::string member_text(const std::string& key, const Value& value) {
  std::string out;
  out.reserve(key.size() + 16);
  if (plain_text(key)) {
    append_quoted(out, key);
  } else {
    out.append(utils::json::dump_compact(Value(key)));
  }
  out.push_back(':');
  append_value(out, value);
  return out;
}

}  // namespace

EncodedMembers encode_msg_members(const Msg& msg) {
  Value out = Value::object();
  out["t"] = std::string(msg_tag(msg));
  std::visit([&out](const auto& record) { encode_object(record, out); }, msg);
  out["v"] = 1;
  EncodedMembers encoded;
  encoded.members.reserve(out.size());
  for (auto it = out.begin(); it != out.end(); ++it)
    encoded.members.emplace_back(it.key(), member_text(it.key(), it.value()));
  return encoded;
}

namespace {

std::string body_of_members(const EncodedMembers& encoded, std::uint64_t seq, std::uint64_t dropped) {
  // The envelope members, in key order, go between the message's own.
  std::pair<std::string_view, std::uint64_t> envelope[] = {{"dropped", dropped}, {"seq", seq}};
  std::string body = "{";
  bool first = true;
  auto put = [&](std::string_view text) {
    if (!first) body += ',';
    body += text;
    first = false;
  };
  auto put_envelope = [&](const std::string* before) {
    for (auto& [name, value] : envelope) {
      if (value == 0 || (before != nullptr && name >= *before)) continue;
      put("\"" + std::string(name) + "\":" + std::to_string(value));
      value = 0;
    }
  };
  for (const auto& [key, text] : encoded.members) {
    put_envelope(&key);
    put(text);
  }
  put_envelope(nullptr);
  body += '}';
  return body;
}

}  // namespace

std::string frame_of_members(const EncodedMembers& encoded, std::uint64_t seq, std::uint64_t dropped) {
  // The host writes whatever it built (its bodies are made from bounded inputs); only a body
  // the 4-byte prefix cannot state is left unsent.
  auto framed = frames::frame_bytes(body_of_members(encoded, seq, dropped), std::numeric_limits<std::uint32_t>::max());
  return framed ? std::move(*framed) : std::string();
}

std::string encode_msg_body(const FrameEnvelope& frame) {
  return body_of_members(encode_msg_members(frame.msg), frame.seq, frame.dropped);
}

std::string encode_msg_frame(const FrameEnvelope& frame) {
  return frame_of_members(encode_msg_members(frame.msg), frame.seq, frame.dropped);
}

std::string_view msg_tag(const Msg& msg) { return kTags[msg.index()]; }

bool is_event(const Msg& msg) {
  return std::holds_alternative<KeyEvent>(msg) || std::holds_alternative<ModeEvent>(msg) ||
         std::holds_alternative<CompositionEvent>(msg) || std::holds_alternative<CandidatesEvent>(msg) ||
         std::holds_alternative<CommitEvent>(msg) || std::holds_alternative<PresenceEvent>(msg) ||
         std::holds_alternative<LifecycleEvent>(msg);
}

}  // namespace drel::ext_host
