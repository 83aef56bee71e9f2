#include "drel-sync/learn/learn_state.h"

#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/json.h"
#include "drel-utils/json_text_list.h"
#include "drel-utils/record_reader.h"

namespace drel::sync {
namespace {

namespace json = utils::json;
using json::OrderedValue;
using json::Value;

template <class T>
using Read = std::expected<T, std::string>;

// --- writing ---------------------------------------------------------------------------

OrderedValue seen_value(const std::map<std::string, std::uint64_t>& seen) {
  OrderedValue out = OrderedValue::object();
  for (const auto& [id, gen] : seen) out[id] = gen;
  return out;
}

OrderedValue index_value(const Index& index) {
  OrderedValue objects = OrderedValue::object();
  for (const auto& [name, hash] : index.objects) objects[name] = hash;
  OrderedValue out = OrderedValue::object();
  out["gen"] = index.gen;
  out["objects"] = std::move(objects);
  out["owner"] = index.owner;
  return out;
}

OrderedValue group_value(const GroupState& group) {
  OrderedValue out = OrderedValue::object();
  out["contrib"] = group.contrib;
  out["base"] = group.base;
  out["last_base"] = group.last_base;
  out["base_at"] = group.base_at;
  out["peer_seen"] = seen_value(group.peer_seen);
  return out;
}

OrderedValue groups_value(const std::map<std::string, GroupState>& groups) {
  OrderedValue out = OrderedValue::object();
  for (const auto& [name, group] : groups) out[name] = group_value(group);
  return out;
}

std::string dump(const OrderedValue& value, int indent) {
  // The texts held are UTF-8 (tables and contributions are checked before they get here);
  // a stray invalid byte is replaced rather than failing the save.
  return value.dump(indent, ' ', false, OrderedValue::error_handler_t::replace);
}

// --- reading ---------------------------------------------------------------------------

Read<std::map<std::string, std::uint64_t>> read_seen(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::uint64_t> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto gen = json::as_u64(it.value());
    if (!gen) return std::unexpected(gen.error());
    out.emplace(it.key(), *gen);
  }
  return out;
}

Read<GroupState> read_group(const Value& v) {
  if (auto ok = json::require_object(v, "struct GroupState"); !ok) return std::unexpected(ok.error());
  GroupState out;
  utils::json::RecordReader f(v);
  f.required("contrib", out.contrib, json::as_string);
  f.required("base", out.base, json::as_string);
  f.required("last_base", out.last_base, json::as_string);
  f.required("base_at", out.base_at, json::as_u64);
  f.required("peer_seen", out.peer_seen, read_seen);
  if (auto done = f.finish(); !done) return std::unexpected(done.error());
  return out;
}

template <class T, class ReadOne>
Read<std::map<std::string, T>> read_map(const Value& v, ReadOne read_one) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto one = read_one(it.value());
    if (!one) return std::unexpected(one.error());
    out.emplace(it.key(), std::move(*one));
  }
  return out;
}

Read<std::map<std::string, GroupState>> read_groups(const Value& v) { return read_map<GroupState>(v, read_group); }
Read<std::map<std::string, Index>> read_indexes(const Value& v) { return read_map<Index>(v, index_from_json); }

Read<std::optional<Pending>> read_pending(const Value& v) {
  if (v.is_null()) return std::optional<Pending>{};
  if (auto ok = json::require_object(v, "struct Pending"); !ok) return std::unexpected(ok.error());
  Pending out;
  utils::json::RecordReader f(v);
  f.required("token", out.token, json::as_string);
  f.required("groups", out.groups, read_groups);
  if (auto done = f.finish(); !done) return std::unexpected(done.error());
  return std::optional<Pending>{std::move(out)};
}

Read<std::optional<Index>> read_optional_index(const Value& v) {
  if (v.is_null()) return std::optional<Index>{};
  auto index = index_from_json(v);
  if (!index) return std::unexpected(index.error());
  return std::optional<Index>{std::move(*index)};
}

// "None" unless "version" is a non-negative integer, then "Some(n)".
std::string version_shown(const Value& v) {
  const Value* version = v.is_object() ? json::find_field(v, "version") : nullptr;
  if (version == nullptr) return "None";
  auto n = json::as_u64(*version);
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

}  // namespace

std::string learn_state_to_text(const LearnState& state) {
  OrderedValue out = OrderedValue::object();
  out["version"] = state.version;
  out["library"] = state.library;
  out["groups"] = groups_value(state.groups);
  if (state.pending) {
    OrderedValue pending = OrderedValue::object();
    pending["token"] = state.pending->token;
    pending["groups"] = groups_value(state.pending->groups);
    out["pending"] = std::move(pending);
  } else {
    out["pending"] = nullptr;
  }
  out["last_ok"] = state.last_ok;
  out["index_gen"] = state.index_gen;
  out["peer_seen"] = seen_value(state.peer_seen);
  out["own_index"] = state.own_index ? index_value(*state.own_index) : OrderedValue(nullptr);
  OrderedValue peers = OrderedValue::object();
  for (const auto& [id, index] : state.peer_index) peers[id] = index_value(index);
  out["peer_index"] = std::move(peers);
  out["device"] = state.device;
  out["retire"] = OrderedValue::array();
  for (const std::string& id : state.retire) out["retire"].push_back(id);
  out["owner_nonce"] = state.owner_nonce;
  return dump(out, 2);
}

std::expected<LearnState, std::string> learn_state_from_text(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicate_keys = false;  // the last of repeated keys counts
  auto value = json::parse_strict(text, options);
  if (!value) return std::unexpected(utils::fill(learn_text::kStateUnparsable, value.error().text()));
  const Value* version = value->is_object() ? json::find_field(*value, "version") : nullptr;
  auto number = version ? json::as_u64(*version) : std::expected<std::uint64_t, std::string>(std::unexpected(""));
  if (!number || *number != 1) return std::unexpected(utils::fill(learn_text::kStateVersion, version_shown(*value)));

  LearnState state;
  utils::json::RecordReader f(*value);
  f.required("library", state.library, json::as_string);
  f.required("groups", state.groups, read_groups);
  f.optional("pending", state.pending, read_pending);
  f.required("last_ok", state.last_ok, json::as_u64);
  f.required("index_gen", state.index_gen, json::as_u64);
  f.required("peer_seen", state.peer_seen, read_seen);
  f.optional("own_index", state.own_index, read_optional_index);
  f.optional("peer_index", state.peer_index, read_indexes);
  f.optional("device", state.device, json::as_string);
  f.optional("retire", state.retire, json::as_text_list);
  f.optional("owner_nonce", state.owner_nonce, json::as_string);
  if (auto done = f.finish(); !done) return std::unexpected(utils::fill(learn_text::kStateFormat, done.error()));
  return state;
}

std::string index_to_compact_json(const Index& index) { return json::dump_compact(index_value(index)); }

}  // namespace drel::sync
