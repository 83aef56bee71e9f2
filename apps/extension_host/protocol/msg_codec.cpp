/*
 * Turns frame bodies into Msg records and back. Decoding parses the body into a JSON tree, finds
 * the tag and calls the reader at the tag's index, which fills the record through its read_fields
 * list. Encoding goes through write_members into a tree and from there into flat text with two
 * offsets, where seq and dropped are put in for each frame; one encoded message can so serve many
 * frames. The variant index ties both directions together, so kTags must keep the order of Msg's
 * alternatives.
 */
#include "extension_host/protocol/msg_codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "drel-utils/record_reader.h"
#include "extension_host/protocol/positional_reader.h"
#include "extension_host/protocol/value_errors.h"
#include "extension_host/protocol/value_readers.h"

namespace drel::ext_host {
namespace {

using utils::json::ErrorForm;
using utils::json::RecordReader;
using utils::json::Value;

// ---- the fields each record reads, in the record's order ---------------------------------

// Named in the error for a positional form with too few elements.
template <class S>
constexpr std::string_view kRecordName{};
template <>
constexpr std::string_view kRecordName<Hello> = "Hello";
template <>
constexpr std::string_view kRecordName<Welcome> = "Welcome";
template <>
constexpr std::string_view kRecordName<Subscribe> = "Subscribe";
template <>
constexpr std::string_view kRecordName<KeyEvent> = "KeyEvent";
template <>
constexpr std::string_view kRecordName<ModeEvent> = "ModeEvent";
template <>
constexpr std::string_view kRecordName<CompositionEvent> = "CompositionEvent";
template <>
constexpr std::string_view kRecordName<CandidatesEvent> = "CandidatesEvent";
template <>
constexpr std::string_view kRecordName<CommitEvent> = "CommitEvent";
template <>
constexpr std::string_view kRecordName<PresenceEvent> = "PresenceEvent";
template <>
constexpr std::string_view kRecordName<LifecycleEvent> = "LifecycleEvent";
// Not a message of its own, but read_nested names it in its type error, as "struct
// ExtensionGrant".
template <>
constexpr std::string_view kRecordName<ExtensionGrant> = "ExtensionGrant";
template <>
constexpr std::string_view kRecordName<Config> = "Config";
template <>
constexpr std::string_view kRecordName<Options> = "Options";
template <>
constexpr std::string_view kRecordName<ExtensionStatus> = "ExtensionStatus";
template <>
constexpr std::string_view kRecordName<Status> = "Status";

// Declared ahead because the field lists of Config and Status use it, while its definition needs
// those lists through read_record.
template <class S>
std::expected<S, std::string> read_nested(const Value& value);

const auto read_strings = sequence_of(read_string);

// Each list serves both forms: R is a RecordReader or a PositionalReader.
template <class R>
void read_fields(R& r, Hello& m) {
  // An array's elements carry no names, so in the positional form the order of these calls is what
  // ties an element to its field. Reordering them changes what an array means, though not an
  // object.
  r.optional("protocol", m.protocol, sequence_of(read_u32));
  r.optional("want", m.want, read_strings);
}
template <class R>
void read_fields(R& r, Welcome& m) {
  r.required("protocol", m.protocol, read_u32);
  r.required("granted", m.granted, read_strings);
  r.required("core", m.core, read_string);
}
template <class R>
void read_fields(R& r, Subscribe& m) {
  r.optional("events", m.events, read_strings);
}
template <class R>
void read_fields(R& r, KeyEvent& m) {
  r.required("ts", m.ts, read_u64);
  r.optional("sid", m.sid, read_u64);
  r.optional("app", m.app, read_string);
  // A null is taken for no key. The writer never sends one: it leaves the member out.
  r.optional("key", m.key, utils::json::or_null(read_string));
  r.optional("mods", m.mods, read_strings);
  r.required("class", m.class_, read_string);
  r.optional("handled", m.handled, read_bool);
  r.optional("observed", m.observed, read_bool);
}
template <class R>
void read_fields(R& r, ModeEvent& m) {
  // As an array, ["mode",7,true,false,"x"] gives ts 7, chinese true, full_width false and schema
  // "x"; the tag is skipped before this list runs.
  r.required("ts", m.ts, read_u64);
  r.required("chinese", m.chinese, read_bool);
  r.required("full_width", m.full_width, read_bool);
  r.optional("schema", m.schema, read_string);
}
template <class R>
void read_fields(R& r, CompositionEvent& m) {
  r.required("ts", m.ts, read_u64);
  r.optional("sid", m.sid, read_u64);
  r.optional("app", m.app, read_string);
  r.required("code", m.code, read_string);
}
template <class R>
void read_fields(R& r, CandidatesEvent& m) {
  r.required("ts", m.ts, read_u64);
  r.optional("sid", m.sid, read_u64);
  r.optional("app", m.app, read_string);
  r.optional("page", m.page, read_u32);
  r.optional("selected", m.selected, read_u32);
  // Required even when there are no candidates, which is why the writer sends an empty list here
  // instead of leaving it out.
  r.required("items", m.items, read_strings);
}
template <class R>
void read_fields(R& r, CommitEvent& m) {
  r.required("ts", m.ts, read_u64);
  r.optional("sid", m.sid, read_u64);
  r.optional("app", m.app, read_string);
  r.required("text", m.text, read_string);
  r.optional("source", m.source, read_string);
  r.optional("rect", m.rect, utils::json::or_null(read_rect));
}
template <class R>
void read_fields(R& r, PresenceEvent& m) {
  r.required("ts", m.ts, read_u64);
  r.optional("terminals", m.terminals, read_u32);
  r.optional("focused", m.focused, read_bool);
}
template <class R>
void read_fields(R& r, LifecycleEvent& m) {
  r.required("ts", m.ts, read_u64);
  r.required("event", m.event, read_string);
}
template <class R>
void read_fields(R& r, ExtensionGrant& m) {
  r.required("id", m.id, read_string);
  r.optional("granted", m.granted, read_strings);
  r.optional("options", m.options, read_json_map);
}
template <class R>
void read_fields(R& r, Config& m) {
  // Each element may itself be an object or an array, whatever the form of the message around it.
  r.optional("extensions", m.extensions, sequence_of(read_nested<ExtensionGrant>));
}
template <class R>
void read_fields(R& r, Options& m) {
  r.optional("values", m.values, read_json_map);
}
template <class R>
void read_fields(R& r, ExtensionStatus& m) {
  r.required("id", m.id, read_string);
  r.required("state", m.state, read_string);
  r.optional("restarts", m.restarts, read_u32);
  r.optional("dropped", m.dropped, read_u64);
  r.optional("error", m.error, utils::json::or_null(read_string));
}
template <class R>
void read_fields(R& r, Status& m) {
  r.optional("extensions", m.extensions, sequence_of(read_nested<ExtensionStatus>));
}

// ---- reading a record in either form ------------------------------------------------------

std::span<const Value> elements_of(const Value& array) {
  // The value must be an array, or get_ref throws. The span points into it, so it holds only as
  // long as the parsed tree does.
  const auto& items = array.get_ref<const Value::array_t&>();
  return {items.data(), items.size()};
}

// From an object's members, with the error a reader walking them meets first (the peers
// expect that one), or from an array's elements after the first `skip`.
template <class S>
std::expected<S, std::string> read_record(const Value& body, std::size_t skip) {
  // Value-initialised, so fields that the reader leaves untouched hold their defaults.
  S out{};
  // The two readers are different types, so a generic lambda runs the same field list over either;
  // errors are collected from finish once the list has run.
  auto read = [&out](auto reader) {
    read_fields(reader, out);
    return reader.finish();
  };
  // What isn't an object is taken for an array here, so callers must have ruled out all other
  // types. `skip` counts only for arrays: 1 steps over the tag, 0 is for nested records. It must
  // not exceed the number of elements, which holds because decode_msg_frame refuses an empty
  // array.
  auto done = body.is_object() ? read(RecordReader(body, ErrorForm::FirstInObject))
                               : read(PositionalReader(elements_of(body).subspan(skip), kRecordName<S>));
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The records in "extensions" of config and status.
template <class S>
std::expected<S, std::string> read_nested(const Value& value) {
  if (!value.is_object() && !value.is_array())
    return std::unexpected(invalid_type(value, "struct " + std::string(kRecordName<S>)));
  return read_record<S>(value, 0);
}

// ---- the tagged union ---------------------------------------------------------------------

constexpr std::array<std::string_view, std::variant_size_v<Msg>> kTags = {
    "hello",  "welcome",  "subscribe", "ping",   "pong",    "key",      "mode",   "composition", "candidates",
    "commit", "presence", "lifecycle", "config", "options", "shutdown", "status", "unknown"};
// Unknown has to stay the last alternative of Msg, as this index and the search in index_of_tag
// rely on it.
constexpr std::size_t kUnknownIndex = std::variant_size_v<Msg> - 1;

// "commit" gives 9, the index of CommitEvent in Msg. A tag that isn't in the table gives Unknown
// instead of an error, so the frame still decodes.
std::size_t index_of_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kUnknownIndex; ++i)
    if (kTags[i] == tag) return i;
  return kUnknownIndex;
}

// The body is an object or an array whose first element is the tag.
template <class S>
std::expected<Msg, std::string> read_message(const Value& body) {
  // Messages without members (ping, pong, shutdown, unknown) pass over whatever the body
  // holds, in either form.
  if constexpr (std::is_empty_v<S>) {
    return Msg(S{});
  } else {
    auto record = read_record<S>(body, 1);
    if (!record) return std::unexpected(std::move(record.error()));
    return Msg(std::move(*record));
  }
}

using MessageReader = std::expected<Msg, std::string> (*)(const Value&);

// Makes one reader per alternative at compile time, in the variant's own order, so a new message
// needs no entry here: index 5 is read_message<KeyEvent>.
template <std::size_t... I>
constexpr std::array<MessageReader, sizeof...(I)> message_readers(std::index_sequence<I...>) {
  return {&read_message<std::variant_alternative_t<I, Msg>>...};
}
constexpr auto kMessageReaders = message_readers(std::make_index_sequence<std::variant_size_v<Msg>>());

// "seq" and "dropped" are taken only as non-negative integers; anything else counts as 0.
std::uint64_t counter(const Value& body, std::string_view key) {
  // A value of -3, 1.5 or "7" ends as 0, just like a missing member; a bad counter never fails the
  // frame.
  const Value* v = utils::json::find_field(body, key);
  return v == nullptr ? 0 : read_u64(*v).value_or(0);
}

// The JSON layer reports every malformed text as a syntax error; peers expect to tell an
// empty or cut-off body and text after the value apart.
std::string syntax_message(std::string_view body, const utils::json::ParseError& error) {
  // Errors of other kinds keep the text they came with.
  if (error.kind != utils::json::ParseError::Kind::Syntax) return error.text();
  utils::json::ParseError refined = error;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    refined.message = "EOF while parsing a value";
  } else {
    // Parses again with the strict flag off, which stops after the first value. If that succeeds,
    // the fault lies behind the value: `{} x` becomes "trailing characters", while the cut-off
    // `{"t"` keeps its first message. This second pass is paid only for bodies that already
    // failed.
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
  // A repeated key alone doesn't fail the frame.
  auto parsed = utils::json::parse_strict(body, {.reject_duplicate_keys = false, .max_depth = 127});
  if (!parsed) return std::unexpected(syntax_message(body, parsed.error()));
  const Value& value = *parsed;
  FrameEnvelope frame;
  std::size_t index = kUnknownIndex;
  if (value.is_object()) {
    // Only the object form can carry the counters; for an array both stay 0.
    frame.seq = counter(value, "seq");
    frame.dropped = counter(value, "dropped");
    const Value* tag = utils::json::find_field(value, "t");
    if (tag == nullptr) return std::unexpected(utils::json::missing_field("t"));
    if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
    index = index_of_tag(tag->get_ref<const std::string&>());
  } else if (value.is_array()) {
    // Must come before value[0], since reading past the end of a const array is undefined.
    if (value.empty()) return std::unexpected(invalid_length(0, "internally tagged enum Msg"));
    if (!value[0].is_string()) return std::unexpected(invalid_type(value[0], "variant identifier"));
    index = index_of_tag(value[0].get_ref<const std::string&>());
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum Msg"));
  }
  // The index is always within the table: index_of_tag returns kUnknownIndex at most.
  auto msg = kMessageReaders[index](value);
  if (!msg) return std::unexpected(std::move(msg.error()));
  frame.msg = std::move(*msg);
  return frame;
}

namespace {

// ---- the members each record writes -------------------------------------------------------

template <class S>
requires std::is_empty_v<S>
void write_members(const S& /*record*/, Value& /*out*/) {}

// The order of assignments in these functions doesn't show in the output, because the object sorts
// its keys. What does matter is which members are left out when empty, and the reading side must
// accept their absence.
void write_members(const Hello& m, Value& out) {
  out["protocol"] = m.protocol;
  out["want"] = m.want;
}
// These come out as core, granted, protocol, followed by the "t" and "v" that encode_msg_members
// adds.
void write_members(const Welcome& m, Value& out) {
  out["protocol"] = m.protocol;
  out["granted"] = m.granted;
  out["core"] = m.core;
}
void write_members(const Subscribe& m, Value& out) { out["events"] = m.events; }
void write_members(const KeyEvent& m, Value& out) {
  out["ts"] = m.ts;
  out["sid"] = m.sid;
  out["app"] = m.app;
  // A missing key and an empty mods list are left out altogether; read_fields has both as
  // optional. An empty key text is still written, as it differs from no key.
  if (m.key) out["key"] = *m.key;
  if (!m.mods.empty()) out["mods"] = m.mods;
  out["class"] = m.class_;
  out["handled"] = m.handled;
  out["observed"] = m.observed;
}
void write_members(const ModeEvent& m, Value& out) {
  out["ts"] = m.ts;
  out["chinese"] = m.chinese;
  out["full_width"] = m.full_width;
  out["schema"] = m.schema;
}
void write_members(const CompositionEvent& m, Value& out) {
  out["ts"] = m.ts;
  out["sid"] = m.sid;
  out["app"] = m.app;
  out["code"] = m.code;
}
void write_members(const CandidatesEvent& m, Value& out) {
  out["ts"] = m.ts;
  out["sid"] = m.sid;
  out["app"] = m.app;
  out["page"] = m.page;
  out["selected"] = m.selected;
  // Written even when empty, as [], because the reader requires it.
  out["items"] = m.items;
}
void write_members(const CommitEvent& m, Value& out) {
  out["ts"] = m.ts;
  out["sid"] = m.sid;
  out["app"] = m.app;
  out["text"] = m.text;
  out["source"] = m.source;
  // Becomes a JSON array of four numbers, which append_value passes to the general writer.
  if (m.rect) out["rect"] = *m.rect;
}
void write_members(const PresenceEvent& m, Value& out) {
  out["ts"] = m.ts;
  out["terminals"] = m.terminals;
  out["focused"] = m.focused;
}
void write_members(const LifecycleEvent& m, Value& out) {
  out["ts"] = m.ts;
  out["event"] = m.event;
}
void write_members(const ExtensionGrant& m, Value& out) {
  out["id"] = m.id;
  out["granted"] = m.granted;
  // Empty options are left out here, whereas Options writes its "values" even when empty.
  if (!m.options.empty()) out["options"] = m.options;
}
void write_members(const Options& m, Value& out) { out["values"] = m.values; }
void write_members(const ExtensionStatus& m, Value& out) {
  out["id"] = m.id;
  out["state"] = m.state;
  out["restarts"] = m.restarts;
  out["dropped"] = m.dropped;
  if (m.error) out["error"] = *m.error;
}

template <class S>
Value records(const std::vector<S>& items) {
  // Made an array at the start, so that no records give [] and not null.
  Value out = Value::array();
  // The reference from emplace_back is used up before the next element is added, which could move
  // the earlier ones.
  for (const S& item : items) write_members(item, out.emplace_back(Value::object()));
  return out;
}
void write_members(const Config& m, Value& out) { out["extensions"] = records(m.extensions); }
void write_members(const Status& m, Value& out) { out["extensions"] = records(m.extensions); }

// Texts of printable ASCII without a quote or a backslash, and integers and booleans, are
// written here as the JSON writer would write them, without its general machinery: an event's
// members are mostly such, and encoding them is on the way of every relayed event.
bool plain_text(const std::string& text) {
  // Bytes of 0x80 and above fail in either case: as signed char they are negative, as unsigned
  // they exceed 0x7f. Non-ASCII text therefore goes to the general writer. Empty text passes.
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// Escapes nothing, so the text must have passed plain_text.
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
    // Takes the rest: arrays, objects, fractions, null and texts that need escapes or hold
    // non-ASCII bytes.
    out.append(utils::json::dump_compact(value));
  }
}

// `"key":value`, appended to `out`.
void append_member(std::string& out, const std::string& key, const Value& value) {
  if (plain_text(key)) {
    append_quoted(out, key);
  } else {
    out.append(utils::json::dump_compact(Value(key)));
  }
  out.push_back(':');
  append_value(out, value);
}

}  // namespace

// Returns the text for the caller to append `"key":value` to. Keys must come in ascending order,
// as each offset is set once, at the first key past the envelope's name. For a key event with app
// "a", class "b" and no key, "handled" is the first past "dropped", so dropped_at is 22, the
// length of `"app":"a","class":"b",`.
std::string& MembersBuilder::start(std::string_view key) {
  // The comma goes in before the offsets are taken, so an offset points just behind it, at the
  // start of a member.
  if (!out_.text.empty()) out_.text += ',';
  if (out_.dropped_at == std::string::npos && key > "dropped") out_.dropped_at = out_.text.size();
  if (out_.seq_at == std::string::npos && key > "seq") out_.seq_at = out_.text.size();
  return out_.text;
}

// An offset still at npos means that no key sorted after that name, so its place is the end of the
// text. The text is moved out and the builder is spent.
EncodedMembers MembersBuilder::finish() && {
  out_.dropped_at = std::min(out_.dropped_at, out_.text.size());
  out_.seq_at = std::min(out_.seq_at, out_.text.size());
  return std::move(out_);
}

EncodedMembers encode_msg_members(const Msg& msg) {
  Value out = Value::object();
  out["t"] = std::string(msg_tag(msg));
  std::visit([&out](const auto& record) { write_members(record, out); }, msg);
  out["v"] = 1;
  // The object keeps its keys in ascending byte order.
  MembersBuilder members(64);
  // start runs before append_member and returns the builder's own text, so the member lands right
  // behind its comma. "t" sorts after both "dropped" and "seq", so for these messages both offsets
  // fall before the end.
  for (auto it = out.begin(); it != out.end(); ++it) append_member(members.start(it.key()), it.key(), it.value());
  return std::move(members).finish();
}

namespace {

// Appends the body: the envelope members go where their keys fall among the message's own.
// Built in place: the writers build one frame per event and extension.
void append_body_of_members(std::string& body, const EncodedMembers& encoded, std::uint64_t seq,
                            std::uint64_t dropped) {
  // Copies the text in up to three stretches, cut at the two offsets. For pong with dropped 9 and
  // seq 5 the body is {"dropped":9,"seq":5,"t":"pong","v":1}.
  const std::string& text = encoded.text;
  std::size_t copied = 0;
  auto put_envelope = [&](std::string_view name, std::size_t at, std::uint64_t value) {
    // Leaves `copied` as it is, so the stretch up to here goes out with the next copy.
    if (value == 0) return;
    body.append(text, copied, at - copied);
    copied = at;
    // In front of another member the comma goes after the new one, as the text already has one
    // before it. At the end of the text there is none, so it goes first.
    const bool last = at == text.size();
    if (last && at > 0) body += ',';
    body += '"';
    body += name;
    body += "\":";
    // A 64-bit number has at most 20 digits, so to_chars can't run out of room.
    char digits[24];
    body.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    if (!last) body += ',';
  };
  body += '{';
  // dropped must go first: its offset is never past that of seq, and in the other order `at -
  // copied` could wrap below zero.
  put_envelope("dropped", encoded.dropped_at, dropped);
  put_envelope("seq", encoded.seq_at, seq);
  body.append(text, copied);
  body += '}';
}

}  // namespace

void append_frame_of_members(std::string& out, const EncodedMembers& encoded, std::uint64_t seq,
                             std::uint64_t dropped) {
  // `out` may already hold earlier frames, so the length and the prefix are counted from here.
  const std::size_t start = out.size();
  // Room for the length, which is known only once the body is built in place behind it.
  out.append(4, '\0');
  append_body_of_members(out, encoded, seq, dropped);
  const std::size_t length = out.size() - start - 4;
  // The host writes whatever it built (its bodies are made from bounded inputs); only a body
  // the 4-byte prefix cannot state is left unsent.
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    // Takes the whole unfinished frame off again; frames before it stay, and the caller sees `out`
    // unchanged.
    out.resize(start);
    return;
  }
  // Highest byte first: a length of 258 is stored as 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>(length >> (8 * (3 - i)) & 0xFF);
}

// Gives an empty string when the body is too long for the prefix.
std::string frame_of_members(const EncodedMembers& encoded, std::uint64_t seq, std::uint64_t dropped) {
  std::string frame;
  append_frame_of_members(frame, encoded, seq, dropped);
  return frame;
}

// The JSON object alone, without the length prefix, in the form decode_msg_frame takes.
std::string encode_msg_body(const FrameEnvelope& frame) {
  std::string body;
  append_body_of_members(body, encode_msg_members(frame.msg), frame.seq, frame.dropped);
  return body;
}

std::string encode_msg_frame(const FrameEnvelope& frame) {
  return frame_of_members(encode_msg_members(frame.msg), frame.seq, frame.dropped);
}

std::string_view msg_tag(const Msg& msg) { return kTags[msg.index()]; }

// The kinds are listed by hand, so a new event alternative counts as an event only once it is
// added here.
bool is_event(const Msg& msg) {
  return std::holds_alternative<KeyEvent>(msg) || std::holds_alternative<ModeEvent>(msg) ||
         std::holds_alternative<CompositionEvent>(msg) || std::holds_alternative<CandidatesEvent>(msg) ||
         std::holds_alternative<CommitEvent>(msg) || std::holds_alternative<PresenceEvent>(msg) ||
         std::holds_alternative<LifecycleEvent>(msg);
}

}  // namespace drel::ext_host
