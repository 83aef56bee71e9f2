#pragma once
// The learning state of one sync library ("state.json" of its learning state folder): this
// device's contributions and table bases per group, the table rewrite in progress, the own
// lane's last index and what is mirrored of each peer.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/lane_index.h"
#include "drel-utils/json_stream.h"

namespace drel::sync {

struct GroupState {
  std::string contrib;    // own contribution text; empty = none yet
  std::string base;       // table text as last materialised; empty = no table
  std::string last_base;  // contribution text last published as the group's base lane file
  std::uint64_t base_at = 0;
  std::map<std::string, std::uint64_t> peer_seen;  // peer -> mirror generation merged in
  bool operator==(const GroupState&) const = default;
};

struct Pending {
  std::string token;  // 16 lower-case hex digits, written into every rewritten table's head
  std::map<std::string, GroupState> groups;
  bool operator==(const Pending&) const = default;
};

struct LearnState {
  std::uint32_t version = 1;
  std::string library;
  std::map<std::string, GroupState> groups;
  std::optional<Pending> pending;
  std::uint64_t last_ok = 0;
  std::uint64_t index_gen = 0;
  std::map<std::string, std::uint64_t> peer_seen;
  std::optional<Index> own_index;
  std::map<std::string, Index> peer_index;
  std::string device;
  std::vector<std::string> retire;
  std::string owner_nonce;
  bool operator==(const LearnState&) const = default;
};

// Two-space indented JSON, members in declaration order, maps in byte order of their keys,
// no final line end. Saving the same state twice gives the same bytes.
std::string learn_state_to_text(const LearnState& state);
// Where "last_ok"'s digits sit in the text written.
struct LastOkPlace {
  std::uint64_t offset = 0;
  std::size_t digits = 0;
};
// The same text handed to `piece` in order, a piece at a time, for a save that never holds it
// whole. Returns where "last_ok" went, so a later save of nothing else can rewrite it alone.
LastOkPlace write_learn_state_text(const LearnState& state, const std::function<void(std::string_view)>& piece);

// The three failures of reading "state.json", as their display texts:
// "学习状态解析失败: {}", "学习状态版本不支持: None|Some(n)", "学习状态格式错误: {}".
std::expected<LearnState, std::string> learn_state_from_text(std::string_view text);
// The same from a text read a piece at a time, never held whole.
std::expected<LearnState, std::string> learn_state_from_pieces(const utils::json::NextPiece& next_piece);

// The compact stored form of a lane index: {"gen":…,"objects":{…},"owner":"…"}.
std::string index_to_compact_json(const Index& index);

}  // namespace drel::sync
