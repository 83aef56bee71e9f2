// Reading "state.json". Its groups hold the large texts (a group's contribution, table base and
// last published base, each about the size of its table), so the text is read as it comes: the
// groups one at a time, each group's texts moved out of its small tree, while the other members
// are built as a tree. The whole state is then held once, never beside its text or a tree of it.
#include <functional>
#include <optional>

#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/json.h"
#include "drel-utils/json_record_events.h"
#include "drel-utils/json_text_list.h"
#include "drel-utils/json_tree_builder.h"
#include "drel-utils/keyed_results.h"
#include "drel-utils/record_reader.h"

namespace drel::sync {
namespace {

namespace json = utils::json;
using json::Value;

template <class T>
using Read = std::expected<T, std::string>;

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

// A string member checked as as_string checks it, and copied nowhere.
Read<bool> is_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return true;
}

// The string of a member is_string has passed, moved out of its object.
std::string take_string(Value& object, std::string_view key) {
  return std::move(object.find(key)->get_ref<std::string&>());
}

// The group's texts are moved out of its tree once every member has read: copied, a large
// group would be held twice.
Read<GroupState> read_group(Value&& v) {
  if (auto ok = json::require_object(v, "struct GroupState"); !ok) return std::unexpected(ok.error());
  GroupState out;
  bool texts = false;
  utils::json::RecordReader f(v);
  f.required("contrib", texts, is_string);
  f.required("base", texts, is_string);
  f.required("last_base", texts, is_string);
  f.required("base_at", out.base_at, json::as_u64);
  f.required("peer_seen", out.peer_seen, read_seen);
  if (auto done = f.finish(); !done) return std::unexpected(done.error());
  out.contrib = take_string(v, "contrib");
  out.base = take_string(v, "base");
  out.last_base = take_string(v, "last_base");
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

Read<std::map<std::string, Index>> read_indexes(const Value& v) { return read_map<Index>(v, index_from_json); }

Read<std::optional<Index>> read_optional_index(const Value& v) {
  if (v.is_null()) return std::optional<Index>{};
  auto index = index_from_json(v);
  if (!index) return std::unexpected(index.error());
  return std::optional<Index>{std::move(*index)};
}

// A map of groups read one group at a time; a repeated name is no error, the later group counts.
class GroupMapEvents final : public json::MemberEvents {
 public:
  Read<std::map<std::string, GroupState>> finish() && { return std::move(results_).finish(); }

 private:
  json::ValueEvents& member(const std::string&) override { return group_.emplace(false, nullptr); }
  void member_end(const std::string& key) override { results_.put(key, read_group(group_->take())); }

  std::optional<json::TreeBuilder> group_;
  utils::KeyedResults<GroupState> results_;
};

// How the two maps of groups are read: from the tree, or as the events took them.
using GroupsRead = std::function<Read<std::map<std::string, GroupState>>(const Value&)>;

// The groups as `events` diverted them. Every object given to "groups" is diverted: what stays
// in the tree is no map, and fails as it would in a parsed text.
GroupsRead groups_from(const json::RecordEvents& events, std::optional<GroupMapEvents>& diverted) {
  return [&events, &diverted](const Value& v) -> Read<std::map<std::string, GroupState>> {
    if (events.diverted("groups")) return std::move(*diverted).finish();
    return std::unexpected(json::invalid_type(v, "a map"));
  };
}

// A rewrite in progress: its token, and its groups read as the state's are.
class PendingEvents final : public json::RecordEvents {
 public:
  Read<std::optional<Pending>> finish() && {
    const json::Document document = take_document();
    const Value& v = document.root();
    Pending out;
    utils::json::RecordReader f(v);
    f.required("token", out.token, json::as_string);
    f.required("groups", out.groups, groups_from(*this, groups_));
    if (auto done = f.finish(); !done) return std::unexpected(done.error());
    return std::optional<Pending>{std::move(out)};
  }

 private:
  json::ValueEvents* divert(const std::string& key) override { return key == "groups" ? &groups_.emplace() : nullptr; }

  std::optional<GroupMapEvents> groups_;
};

class StateEvents final : public json::RecordEvents {
 public:
  std::expected<LearnState, std::string> finish() && {
    const json::Document document = take_document();
    const Value& v = document.root();
    // Shown "None" unless it is a non-negative integer, then "Some(n)".
    const Value* version = v.is_object() ? json::find_field(v, "version") : nullptr;
    auto number = version ? json::as_u64(*version) : std::expected<std::uint64_t, std::string>(std::unexpected(""));
    if (!number || *number != 1) {
      const std::string shown = number ? "Some(" + std::to_string(*number) + ")" : "None";
      return std::unexpected(utils::fill(learn_text::kStateVersion, shown));
    }

    LearnState state;
    utils::json::RecordReader f(v);
    f.required("library", state.library, json::as_string);
    f.required("groups", state.groups, groups_from(*this, groups_));
    f.optional("pending", state.pending, [&](const Value& pending) -> Read<std::optional<Pending>> {
      if (diverted("pending")) return std::move(*pending_).finish();
      if (pending.is_null()) return std::optional<Pending>{};
      return std::unexpected(json::invalid_type(pending, "struct Pending"));
    });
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

 private:
  json::ValueEvents* divert(const std::string& key) override {
    if (key == "groups") return &groups_.emplace();
    if (key == "pending") return &pending_.emplace();
    return nullptr;
  }

  std::optional<GroupMapEvents> groups_;
  std::optional<PendingEvents> pending_;
};

}  // namespace

std::expected<LearnState, std::string> learn_state_from_pieces(const utils::json::NextPiece& next_piece) {
  StateEvents events;
  // The last of repeated keys counts, in the state and in each of its records.
  if (auto parsed = json::parse_pieces(next_piece, events); !parsed) {
    return std::unexpected(utils::fill(learn_text::kStateUnparsable, parsed.error().text()));
  }
  return std::move(events).finish();
}

std::expected<LearnState, std::string> learn_state_from_text(std::string_view text) {
  return learn_state_from_pieces(utils::json::one_piece(text));
}

}  // namespace drel::sync
