/*
 * Turns frames from the core into ToSync messages, and FromSync messages into compact JSON.
 * Decoding first looks for secret arguments: when some are found, a masked body is parsed and the
 * real texts are put back into the command afterwards; otherwise the body is parsed as it is. The
 * "type" tag then picks the record to read, and the parsed document turns the place noted for a
 * refusal into a line and column. Encoding writes keys in insertion order, and a reply goes
 * through one template that serves both plain and wiping buffers. The assignments and destructors
 * wipe old secrets before their memory is let go.
 */
#include "drel-sync-ipc/messages.h"

#include "drel-platform/secret_buffer.h"
#include "drel-platform/secret_json.h"
#include "drel-sync-ipc/secret_args.h"
#include "drel-utils/json_document.h"
#include "drel-utils/record_reader.h"

namespace drel::ipc {
namespace {

using utils::json::OrderedValue;
using utils::json::Value;

// Fixed texts: they list what is accepted and leave out the name that came in, so a refusal can't
// leak input.
constexpr std::string_view kUnknownType =
    "unknown variant, expected one of `hello`, `settings`, `command`, `reply`, `shutdown`";
constexpr std::string_view kUnknownOp = "unknown variant, expected one of the 26 command names";

// Refuses in two ways: a number such as 3 fails as a non-string, while "sync-now" is a string that
// matches no row and gets kUnknownOp.
std::expected<CommandOp, std::string> read_op(const Value& value) {
  auto name = utils::json::as_string(value);
  if (!name) return std::unexpected(name.error());
  auto op = command_op_from_name(*name);
  if (!op) return std::unexpected(std::string(kUnknownOp));
  return *op;
}

// Takes any JSON value as it stands. The result is a copy, so a command's args outlive the
// document they were read from.
std::expected<Value, std::string> read_any(const Value& value) { return value; }

// null counts as absent for the reply's optional keys.
std::expected<std::optional<Value>, std::string> read_optional_any(const Value& value) {
  // Without this check a null would become a filled optional that holds a null, and callers
  // testing for a result would see one.
  if (value.is_null()) return std::optional<Value>{};
  return std::optional<Value>{value};
}

// Only null is empty here: "error":"" gives a present, empty text, and "error":5 is refused.
std::expected<std::optional<std::string>, std::string> read_optional_text(const Value& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = utils::json::as_string(value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

// Last step for records read field by field. The fields are already filled when the message is
// moved in; finish() then reports whether reading them went wrong, and only a clean record becomes
// a ToSync.
template <class T>
std::expected<ToSync, std::string> done(const utils::json::RecordReader& r, T message) {
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return ToSync{std::move(message)};
}

std::expected<ToSync, std::string> decode_object(const Value& object, const utils::json::Document& document) {
  // Checked before the lookup, since one lookup can't tell that the key occurs twice. Two equal
  // tags are refused as well.
  if (document.repeated(object, "type")) {
    document.note_repeat(object, "type");
    return std::unexpected(utils::json::duplicate_field("type"));
  }
  const Value* tag = utils::json::find_field(object, "type");
  if (tag == nullptr) {
    document.note_missing(object);
    return std::unexpected(utils::json::missing_field("type"));
  }
  if (!tag->is_string()) {
    document.note_value(object, "type");
    return std::unexpected(utils::json::invalid_type(*tag, "a message tag"));
  }
  // Refers into the parsed document, which decode_body keeps alive during this call. The string
  // check above has to come first.
  const std::string& type = tag->get_ref<const std::string&>();

  if (type == "hello") {
    HelloMsg m;
    // Keys the reader isn't asked for are ignored, but each required one must be there: a hello
    // without "state_dir" is refused, one without "portable" keeps false.
    utils::json::RecordReader r(object, &document);
    r.required("suffix", m.suffix, utils::json::as_string);
    r.required("userdata_dir", m.userdata_dir, utils::json::as_string);
    r.required("state_dir", m.state_dir, utils::json::as_string);
    r.required("settings", m.settings, read_sync_settings);
    r.optional("portable", m.portable, utils::json::as_bool);
    return done(r, std::move(m));
  }
  if (type == "settings") {
    // The settings lie beside "type" in the same object, not under a key of their own, so the
    // whole object is handed on.
    auto settings = read_sync_settings(object, &document);
    if (!settings) return std::unexpected(settings.error());
    return ToSync{SettingsMsg{std::move(*settings)}};
  }
  if (type == "command") {
    CommandMsg m;
    utils::json::RecordReader r(object, &document);
    r.required("id", m.id, utils::json::as_u64);
    r.required("op", m.op, read_op);
    r.optional("args", m.args, read_any);
    return done(r, std::move(m));
  }
  if (type == "reply") {
    ReplyMsg m;
    utils::json::RecordReader r(object, &document);
    r.required("id", m.id, utils::json::as_u64);
    // Nothing ties the two together: a reply may carry both, either or neither.
    r.optional("result", m.result, read_optional_any);
    r.optional("error", m.error, read_optional_text);
    return done(r, std::move(m));
  }
  // Returns without looking at the other keys, so even a repeated "id" passes here.
  if (type == "shutdown") return ToSync{ShutdownMsg{}};
  document.note_value(object, "type");
  return std::unexpected(std::string(kUnknownType));
}

// An absent text is written as null; keys that should vanish instead are guarded by an if in
// fill_status.
OrderedValue optional_text(const std::optional<std::string>& text) {
  return text ? OrderedValue(*text) : OrderedValue(nullptr);
}

OrderedValue optional_i64(const std::optional<std::int64_t>& n) { return n ? OrderedValue(*n) : OrderedValue(nullptr); }

// Assignment order is output order, here and in the writers below, so moving a line changes the
// bytes sent.
OrderedValue last_round_to_json(const LastRound& r) {
  OrderedValue out = OrderedValue::object();
  out["ok"] = r.ok;
  out["downloaded"] = r.downloaded;
  out["uploaded"] = r.uploaded;
  out["conflicts"] = r.conflicts;
  out["error"] = optional_text(r.error);
  out["forced"] = r.forced;
  return out;
}

OrderedValue official_to_json(const OfficialStatus& o) {
  OrderedValue out = OrderedValue::object();
  out["account"] = o.account;
  out["used"] = o.used;
  out["quota"] = o.quota;
  out["state"] = o.state;
  out["expires_at"] = optional_i64(o.expires_at);
  out["purge_at"] = optional_i64(o.purge_at);
  out["manage_url"] = o.manage_url;
  out["checked_at"] = o.checked_at;
  return out;
}

// Unused texts go out as "" rather than null or a missing key.
OrderedValue login_to_json(const LoginStatus& l) {
  OrderedValue out = OrderedValue::object();
  out["id"] = l.id;
  out["state"] = l.state;
  out["method"] = l.method;
  out["url"] = l.url;
  out["user_code"] = l.user_code;
  out["verification_uri"] = l.verification_uri;
  out["expires_at"] = l.expires_at;
  out["account_id"] = l.account_id;
  out["account"] = l.account;
  out["error"] = l.error;
  return out;
}

// Adds to an object the caller made, which lets encode_from_sync put "type" in front. Keys up to
// "last_round" are written in every status, as null when there is no value.
void fill_status(OrderedValue& out, const SyncStatus& s) {
  out["phase"] = s.phase;
  out["last_ok"] = optional_i64(s.last_ok);
  out["last_error"] = optional_text(s.last_error);
  out["pending"] = s.pending;
  out["local_changes"] = s.local_changes;
  out["conflicts"] = s.conflicts;
  out["conflict_paths"] = s.conflict_paths;
  out["has_secret"] = s.has_secret;
  out["joined"] = s.joined;
  out["device"] = s.device;
  out["device_name"] = s.device_name;
  out["same_id_default"] = s.same_id_default;
  out["group"] = s.group;
  out["group_name"] = s.group_name;
  out["needs_identity"] = s.needs_identity;
  out["round"] = s.round;
  out["last_round"] = s.last_round ? last_round_to_json(*s.last_round) : OrderedValue(nullptr);
  // From here on a key appears only when there is something to tell; a false usage_busy is left
  // out, not written as false.
  if (!s.removed_with_data.empty()) out["removed_with_data"] = s.removed_with_data;
  if (s.usage) out["usage"] = *s.usage;
  if (s.usage_busy) out["usage_busy"] = true;
  if (s.usage_error) out["usage_error"] = *s.usage_error;
  if (s.official) out["official"] = official_to_json(*s.official);
  if (s.login) out["login"] = login_to_json(*s.login);
  if (s.update_notice) out["update_notice"] = *s.update_notice;
}

// Going through a JSON value gives the quotes and escapes: a"b is written as "a\"b".
void append_text(std::string& out, std::string_view text) {
  out += utils::json::dump_compact(Value(std::string(text)));
}

// A reply's members in their order; `append_value` writes the result and `append_string` the
// error, so that a reply holding a secret is written by the wiping writers.
template <class Out, class AppendValue, class AppendString>
void append_reply_members(Out& out, const CommandReplyMsg& reply, AppendValue append_value,
                          AppendString append_string) {
  // Uses only append and push_back, which both std::string and SecretText offer. With id 3 and
  // neither result nor error the output is {"type":"command_reply","id":3}.
  out.append(R"({"type":"command_reply","id":)");
  out.append(std::to_string(reply.id));
  if (reply.result) {
    out.append(R"(,"result":)");
    append_value(out, *reply.result);
  }
  if (reply.error) {
    out.append(R"(,"error":)");
    append_string(out, *reply.error);
  }
  out.push_back('}');
}

}  // namespace

// Indexes without searching; this holds because the header asserts at compile time that row i
// belongs to op i.
std::string_view command_op_name(CommandOp op) { return kCommandOpTable[command_op_index(op)].name; }

std::optional<CommandOp> command_op_from_name(std::string_view name) {
  for (const CommandOpName& row : kCommandOpTable) {
    if (row.name == name) return row.op;
  }
  return std::nullopt;
}

namespace {

std::expected<ToSync, std::string> decode_body(std::string_view body) {
  auto document = utils::json::Document::parse(body);
  if (!document) return std::unexpected(document.error().text());
  const Value& root = document->root();
  if (!root.is_object())
    return std::unexpected(document->locate(utils::json::invalid_type(root, "internally tagged enum ToSync")).text());
  auto message = decode_object(root, *document);
  if (!message) return std::unexpected(document->locate(std::move(message.error())).text());
  return message;
}

}  // namespace

// The string arguments of a command that carries secrets never reach the generic parser.
std::expected<ToSync, std::string> decode_to_sync(std::string_view body) {
  const SecretArgs secrets = find_secret_args(body);
  if (secrets.hidden.empty()) return decode_body(body);
  // The masked text is a temporary, gone after this statement; the decoded message owns its values
  // and doesn't point into it.
  auto message = decode_body(mask_secret_args(body, secrets));
  if (message) {
    // Only a command has args to restore, and a refused frame has none, so its error is returned
    // as it is.
    if (auto* command = std::get_if<CommandMsg>(&message->body)) restore_secret_args(command->args, secrets);
  }
  return message;
}

CommandMsg& CommandMsg::operator=(const CommandMsg& other) {
  // Wiping comes before the copy, so assigning a command to itself would erase the very args it
  // should keep.
  if (this != &other) {
    platform::wipe(args);
    id = other.id;
    op = other.op;
    args = other.args;
  }
  return *this;
}

CommandMsg& CommandMsg::operator=(CommandMsg&& other) noexcept {
  if (this != &other) {
    // The old args are wiped while their texts are still held; a plain move assignment would just
    // release them.
    platform::wipe(args);
    id = other.id;
    op = other.op;
    args = std::move(other.args);
  }
  return *this;
}

CommandMsg::~CommandMsg() { platform::wipe(args); }

CommandReplyMsg& CommandReplyMsg::operator=(const CommandReplyMsg& other) {
  if (this != &other) {
    // Judged by the old flag, so it must run before holds_secret is overwritten: when a key reply
    // is replaced by an ordinary one, the new flag is false and the key would stay in memory.
    if (holds_secret && result) platform::wipe(*result);
    id = other.id;
    result = other.result;
    error = other.error;
    holds_secret = other.holds_secret;
  }
  return *this;
}

CommandReplyMsg& CommandReplyMsg::operator=(CommandReplyMsg&& other) noexcept {
  if (this != &other) {
    if (holds_secret && result) platform::wipe(*result);
    id = other.id;
    // The source's optional stays engaged after the move and its flag is untouched, so its
    // destructor still wipes whatever is left there.
    result = std::move(other.result);
    error = std::move(other.error);
    holds_secret = other.holds_secret;
  }
  return *this;
}

CommandReplyMsg::~CommandReplyMsg() {
  if (holds_secret && result) platform::wipe(*result);
}

OrderedValue status_to_json(const SyncStatus& status) {
  OrderedValue out = OrderedValue::object();
  fill_status(out, status);
  return out;
}

std::string encode_from_sync(const FromSync& message) {
  std::string out;
  out.reserve(128);
  if (const auto* s = std::get_if<StatusMsg>(&message.body)) {
    OrderedValue object = OrderedValue::object();
    // Set before fill_status, because the first key inserted is the first one written.
    object["type"] = "status";
    fill_status(object, s->status);
    return utils::json::dump_compact(object);
  }
  if (const auto* r = std::get_if<RequestMsg>(&message.body)) {
    out += R"({"type":"request","id":)";
    out += std::to_string(r->id);
    out += R"(,"method":)";
    append_text(out, r->method);
    out += R"(,"params":)";
    // Null params are written as null, unlike an absent result in a reply, whose key is dropped.
    out += utils::json::dump_compact(r->params);
    out += '}';
    return out;
  }
  // Only the reply is left of the three alternatives, so std::get finds it.
  append_reply_members(
      out, std::get<CommandReplyMsg>(message.body),
      [](std::string& to, const Value& value) { to += utils::json::dump_compact(value); }, append_text);
  return out;
}

// Adds to what `out` already holds. Values and error texts go through writers that take the wiping
// buffer itself, where encode_from_sync builds plain strings on the way.
void append_reply(platform::SecretText& out, const CommandReplyMsg& reply) {
  append_reply_members(
      out, reply, [](platform::SecretText& to, const Value& value) { platform::append_json(to, value); },
      [](platform::SecretText& to, std::string_view text) { platform::append_json_string(to, text); });
}

}  // namespace drel::ipc
