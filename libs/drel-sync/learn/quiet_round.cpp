// The round-level record of LearnMemo: a round that changed nothing is skipped whole while
// everything it read shows the same.
#include <algorithm>
#include <limits>

#include "drel-sync/ids.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/round_memo.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-utils/path_segments.h"

namespace drel::sync {
namespace {

// What a round's work depends on besides its inputs on disk and in the store.
std::string quiet_round_key(const LearnContext& context) {
  std::string out = context.library;
  for (const std::string& part : {context.device_id, context.userdata_dir.string(), context.state_dir.string()}) {
    out += '\0';
    out += part;
  }
  const LearnSwitches& on = context.content;
  for (bool flag : {on.learned, on.completion, on.stats, on.themes, on.extensions, on.schemas}) out += flag ? '1' : '0';
  out += static_cast<char>('0' + static_cast<int>(context.access));
  return out;
}

std::filesystem::path quiet_round_state_file(const LearnContext& context) {
  return learn_state_dir(context.state_dir, context.library) / kLearnStateFileName;
}

}  // namespace

void LearnMemo::start_round(const LearnContext& context, const LearnState& state) {
  quiet_round_.reset();
  round_sights_.clear();
  watching_ = true;
  const std::filesystem::path data = context.userdata_dir / "data";
  watch_round(data);
  // The own months and the copies of the peers' are read below it.
  watch_round(data / "stats");
  const std::filesystem::path dir = learn_state_dir(context.state_dir, context.library);
  watch_round(dir / "peers");
  for (const auto& [device, gen] : state.peer_seen) {
    if (!is_valid_device_id(device)) continue;
    watch_round(dir / "peers" / device);
    watch_round(peer_mirror_dir(dir, device, gen));
  }
}

void LearnMemo::watch_round(const std::filesystem::path& folder) {
  if (!watching_) return;
  if (std::ranges::any_of(round_sights_, [&](const auto& seen) { return seen.first == folder; })) return;
  round_sights_.emplace_back(folder, look_folder_once(folder));
}

bool LearnMemo::round_quiet(const LearnContext& context, const LearnState& state, std::span<const std::string> keys,
                            const std::set<std::string>& skipped, const FileSight& state_file) {
  if (!quiet_round_) return false;
  const QuietRound& quiet = *quiet_round_;
  const bool same = skipped.empty() && quiet.context == quiet_round_key(context) && context.now >= quiet.now &&
                    context.now < quiet.renew_at && stamp_floor_from_seconds(context.now) < quiet.until_ms &&
                    std::ranges::equal(quiet.keys, keys) && state_file.known && state_file.stamp &&
                    state_file.stamp == quiet.state_stamp &&
                    learn_state_saves_of(quiet_round_state_file(context)) == quiet.state_saves &&
                    state.last_ok == quiet.last_ok && state.index_gen == quiet.index_gen &&
                    state.peer_seen == quiet.peer_seen && std::ranges::all_of(quiet.sights, [&](const auto& seen) {
                      return same_file(seen.second, look_folder_once(seen.first));
                    });
  if (!same) {
    quiet_round_.reset();
    return false;
  }
  ++rounds_reused_;
  return true;
}

void LearnMemo::remember_quiet_round(const LearnContext& context, const LearnState& state,
                                     std::vector<std::string> keys, const std::vector<LearnGroup>& groups,
                                     std::uint64_t renew_at) {
  const bool was_watching = watching_;
  watching_ = false;
  quiet_round_.reset();
  if (!was_watching || state.pending || !state.retire.empty() || !pruned_) return;
  QuietRound quiet;
  quiet.sights = std::move(round_sights_);
  const std::filesystem::path data = context.userdata_dir / "data";
  const std::filesystem::path dir = learn_state_dir(context.state_dir, context.library);
  // The statistics are copied whenever there are any: only a round without them is quiet.
  auto absent = [](const FileSight& sight) { return sight.known && !sight.stamp; };
  for (const auto& [path, sight] : quiet.sights) {
    if (!sight.known || (path == data / "stats" && !absent(sight))) return;
  }
  for (const auto& [device, gen] : state.peer_seen) {
    if (is_valid_device_id(device) && !absent(look(peer_mirror_dir(dir, device, gen) / "stats"))) return;
  }
  quiet.until_ms = std::numeric_limits<std::uint64_t>::max();
  for (const LearnGroup& group : groups) {
    auto found = quiet_.find(group.name);
    if (found == quiet_.end() || !found->second.warnings.empty()) return;
    quiet.sights.emplace_back(group.path, found->second.table);
    quiet.sights.insert(quiet.sights.end(), found->second.mirror_folders.begin(), found->second.mirror_folders.end());
    quiet.until_ms = std::min(quiet.until_ms, found->second.until_ms);
  }
  // The pruning of the mirrors is skipped with the round: the folders it listed stay watched.
  quiet.sights.insert(quiet.sights.end(), pruned_->folders.begin(), pruned_->folders.end());
  quiet.context = quiet_round_key(context);
  quiet.keys = std::move(keys);
  quiet.last_ok = state.last_ok;
  quiet.index_gen = state.index_gen;
  quiet.peer_seen = state.peer_seen;
  quiet.now = context.now;
  quiet.renew_at = renew_at;
  const std::filesystem::path file = quiet_round_state_file(context);
  quiet.state_saves = learn_state_saves_of(file);
  quiet.state_stamp = learn_state_stamp_written(file);
  if (!quiet.state_stamp) return;
  quiet_round_ = std::move(quiet);
}

void LearnMemo::quiet_round_rewrote(const LearnContext& context, const LearnState& state) {
  if (!quiet_round_) return;
  const std::filesystem::path file = quiet_round_state_file(context);
  quiet_round_->state_saves = learn_state_saves_of(file);
  quiet_round_->state_stamp = learn_state_stamp_written(file);
  quiet_round_->last_ok = state.last_ok;
  if (!quiet_round_->state_stamp) quiet_round_.reset();
}

}  // namespace drel::sync
