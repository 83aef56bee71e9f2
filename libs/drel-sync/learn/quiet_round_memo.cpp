#include "drel-sync/learn/quiet_round_memo.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "drel-sync/ids.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/memo_binding.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-utils/path_segments.h"

namespace drel::sync {
namespace {

// What a round's work depends on besides its binding and its inputs on disk and in the store.
// Short enough to be held without an allocation.
std::string quiet_round_switches(const LearnContext& context) {
  std::string out;
  const ipc::SyncContent& on = context.content;
  for (bool flag : {on.learned, on.completion, on.stats, on.themes, on.extensions, on.schemas}) out += flag ? '1' : '0';
  out += static_cast<char>('0' + static_cast<int>(context.access));
  return out;
}

const std::filesystem::path& quiet_round_state_file(const LearnContext& context) {
  return learn_state_file(context.state_dir, context.library);
}

}  // namespace

void QuietRoundMemo::start(const LearnContext& context, const LearnState& state, FolderLooks& looks) {
  drop_quiet_round();
  round_sights_.clear();
  watching_ = true;
  const std::filesystem::path data = context.userdata_dir / "data";
  watch(data, looks);
  // The own months and the copies of the peers' are read below it.
  watch(data / "stats", looks);
  const std::filesystem::path dir = learn_state_dir(context.state_dir, context.library);
  watch(dir / "peers", looks);
  for (const auto& [device, gen] : state.peer_seen) {
    if (!is_valid_device_id(device)) continue;
    watch(dir / "peers" / device, looks);
    watch(peer_mirror_dir(dir, device, gen), looks);
  }
}

void QuietRoundMemo::watch(const std::filesystem::path& folder, FolderLooks& looks) {
  if (!watching_) return;
  if (std::ranges::any_of(round_sights_, [&](const auto& seen) { return seen.first == folder; })) return;
  round_sights_.emplace_back(folder, looks.look_folder_once(folder));
}

bool QuietRoundMemo::quiet(const LearnContext& context, const LearnState& state, std::span<const std::string> keys,
                           const std::set<std::string>& skipped, const FileSight& state_file, FolderLooks& looks) {
  if (!quiet_round_) return false;
  const QuietRound& quiet = *quiet_round_;
  const bool same =
      skipped.empty() && is_memo_binding(quiet.binding, context) && quiet.switches == quiet_round_switches(context) &&
      context.now >= quiet.now && context.now < quiet.renew_at &&
      stamp_floor_from_seconds(context.now) < quiet.until_ms && std::ranges::equal(quiet.keys, keys) &&
      state_file.known && state_file.stamp && state_file.stamp == quiet.state_stamp &&
      learn_state_saves_of(quiet_round_state_file(context).native()) == quiet.state_saves &&
      state.last_ok == quiet.last_ok && state.index_gen == quiet.index_gen && state.peer_seen == quiet.peer_seen;
  auto still_same = [&](const auto& seen) { return same_file(seen.second, looks.look_folder_once(seen.first)); };
  // One read of the watch stands for the stats of every folder it covers.
  const bool inputs_same = quiet.watched ? changes_->unchanged() && std::ranges::all_of(quiet.still_looked, still_same)
                                         : std::ranges::all_of(quiet.sights, still_same);
  if (!same || !inputs_same) {
    drop_quiet_round();
    return false;
  }
  ++rounds_reused_;
  return true;
}

void QuietRoundMemo::remember(const LearnContext& context, const LearnState& state, std::vector<std::string> keys,
                              const std::vector<LearnGroup>& groups, std::uint64_t renew_at, FolderLooks& looks,
                              const GroupInputsMemo& groups_memo, const MirrorsPruned& pruned) {
  const bool was_watching = watching_;
  watching_ = false;
  drop_quiet_round();
  if (!was_watching || state.pending || !state.retire.empty() || !pruned.folders()) return;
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
    if (is_valid_device_id(device) && !absent(looks.look(peer_mirror_dir(dir, device, gen) / "stats"))) return;
  }
  quiet.until_ms = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::filesystem::path> tables;
  for (const LearnGroup& group : groups) {
    const QuietGroup* found = groups_memo.quiet_record(group.name);
    if (!found || !found->warnings.empty()) return;
    quiet.sights.emplace_back(group.path, found->table);
    tables.push_back(group.path);
    quiet.sights.insert(quiet.sights.end(), found->mirror_folders.begin(), found->mirror_folders.end());
    quiet.until_ms = std::min(quiet.until_ms, found->until_ms);
  }
  // The pruning of the mirrors is skipped with the round: the folders it listed stay watched.
  quiet.sights.insert(quiet.sights.end(), pruned.folders()->begin(), pruned.folders()->end());
  quiet.binding = memo_binding(context);
  quiet.switches = quiet_round_switches(context);
  quiet.keys = std::move(keys);
  quiet.last_ok = state.last_ok;
  quiet.index_gen = state.index_gen;
  quiet.peer_seen = state.peer_seen;
  quiet.now = context.now;
  quiet.renew_at = renew_at;
  const std::string& file = quiet_round_state_file(context).native();
  quiet.state_saves = learn_state_saves_of(file);
  quiet.state_stamp = learn_state_stamp_written(file);
  if (!quiet.state_stamp) return;
  watch_quiet_round(quiet, tables, looks);
  quiet_round_ = std::move(quiet);
}

void QuietRoundMemo::watch_quiet_round(QuietRound& quiet, const std::vector<std::filesystem::path>& tables,
                                       FolderLooks& looks) {
  // A missing entry appears in its folder; the folder is watched in its stead.
  std::vector<std::filesystem::path> watch;
  std::unordered_set<std::string> watched;
  for (const auto& [path, sight] : quiet.sights) {
    std::filesystem::path target = sight.stamp ? path : path.parent_path();
    if (watched.insert(target.native()).second) watch.push_back(std::move(target));
  }
  if (!changes_) {
    own_changes_ = platform::make_system_folder_changes();
    changes_ = own_changes_.get();
  }
  if (!changes_->arm(watch)) return;
  std::vector<std::pair<std::filesystem::path, FileSight>> still_looked;
  for (const auto& [path, sight] : quiet.sights) {
    // Looked at again now that the watch is armed: what moved since the round looked is seen here.
    if (!same_file(sight, looks.look(path))) {
      changes_->disarm();
      return;
    }
    const bool table = std::ranges::find(tables, path) != tables.end();
    const bool top = !watched.contains(path.parent_path().native());
    if ((table && sight.stamp) || (top && watched.contains(path.native()))) still_looked.emplace_back(path, sight);
  }
  quiet.still_looked = std::move(still_looked);
  quiet.watched = true;
}

void QuietRoundMemo::drop_quiet_round() {
  if (quiet_round_ && quiet_round_->watched) changes_->disarm();
  quiet_round_.reset();
}

void QuietRoundMemo::rewrote(const LearnContext& context, const LearnState& state) {
  if (!quiet_round_) return;
  const std::string& file = quiet_round_state_file(context).native();
  quiet_round_->state_saves = learn_state_saves_of(file);
  quiet_round_->state_stamp = learn_state_stamp_written(file);
  quiet_round_->last_ok = state.last_ok;
  if (!quiet_round_->state_stamp) drop_quiet_round();
}

}  // namespace drel::sync
