#include "drel-sync/learn/learn_round.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/edit_sessions.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/lane_files.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/materialize.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/stats_months.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/path_segments.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

namespace fs = std::filesystem;
using LaneFiles = std::map<std::string, utils::Bytes>;

bool switch_of(const LearnContext& context, LearnKind kind) {
  return kind == LearnKind::Completion ? context.content.completion : context.content.learned;
}

bool is_file_not_folder(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status) && !fs::is_directory(status);
}

bool is_stats_entry(const std::string& name) { return name.size() > 5 && name.starts_with("stats/"); }

// Lane files of every group, and the base text each rebased group will remember once published.
struct OwnLane {
  LaneFiles files;
  std::map<std::string, std::string> rebased;
};

// The group's lane files, from the memo's parsed texts when there is a memo.
std::expected<GroupLaneFiles, std::string> lane_files_of(const std::string& name, LearnKind kind,
                                                         const GroupState& group, bool switch_on, std::uint64_t now,
                                                         LearnMemo* memo) {
  if (!memo) return group_lane_files(name, kind, group, switch_on, now);
  // Walked from the texts, a large contribution is not held parsed.
  if (auto walked = group_lane_files_walked(name, kind, group, switch_on, now)) return std::move(*walked);
  auto broken = [](const LearnFormatError& error) {
    return std::unexpected(utils::fill(learn_text::kOwnContributionBroken, log_text(error)));
  };
  auto contrib = memo->contribution(name, kind, group.contrib);
  if (!contrib) return broken(contrib.error());
  // The base is walked from its text: held parsed beside the contribution, it would double the
  // memory of a large group.
  return group_lane_files(name, group, **contrib, switch_on, now);
}

// Groups whose lane files this step has made already, as they were made.
using MadeLaneFiles = std::map<std::string, GroupLaneFiles>;

std::expected<OwnLane, std::string> own_lane_files(const LearnContext& context, const LearnState& state,
                                                   MadeLaneFiles made = {}) {
  OwnLane lane;
  for (const auto& [name, group] : state.groups) {
    auto table = group_table_file(name);
    if (!table) continue;
    auto found = made.find(name);
    auto files = found != made.end()
                     ? std::expected<GroupLaneFiles, std::string>(std::move(found->second))
                     : group_lane_files(name, table->kind, group, switch_of(context, table->kind), context.now);
    if (!files) return std::unexpected(files.error());
    lane.files.merge(files->files);
    if (files->new_base) lane.rebased[name] = *files->new_base;
  }
  return lane;
}

std::map<std::string, std::string> wanted_hashes(const LaneFiles& files,
                                                 const std::map<std::string, std::string>& kept) {
  std::map<std::string, std::string> wanted = kept;
  for (const auto& [name, bytes] : files) wanted[name] = utils::sha256_hex(bytes);
  return wanted;
}

// The own index without the entries with bytes here whose object the round's listing does not hold
// (an upload lost on the way, a deletion by hand): published from it, those objects go up
// again. Entries without bytes here (kept months) stay as they are. None when nothing is lost.
std::optional<Index> without_lost_objects(const Index& index, const std::map<std::string, std::string>& with_bytes,
                                          std::span<const std::string> keys, const std::string& device,
                                          const SecretKey& files_key) {
  const std::string prefix = learn_object_key(device, "");
  std::unordered_set<std::string_view> stored;
  for (const std::string& key : keys) {
    if (key.starts_with(prefix)) stored.insert(key);
  }
  Index kept = index;
  bool lost = false;
  for (const auto& [name, hash] : index.objects) {
    if (!with_bytes.contains(name) || stored.contains(learn_object_key(device, object_name(files_key, hash)))) continue;
    kept.objects.erase(name);
    lost = true;
  }
  if (!lost) return std::nullopt;
  return kept;
}

// The names and content hashes of every group's lane files, taken from the memo for the groups
// whose contribution, base and switch have not moved; the same errors in the same order as
// own_lane_files. The files of the other groups go to `made`, for a publication that follows.
std::expected<std::map<std::string, std::string>, std::string> own_lane_hashes(const LearnContext& context,
                                                                               const LearnState& state, LearnMemo& memo,
                                                                               MadeLaneFiles& made) {
  std::map<std::string, std::string> hashes;
  for (const auto& [name, group] : state.groups) {
    auto table = group_table_file(name);
    if (!table) continue;
    const bool switch_on = switch_of(context, table->kind);
    const std::uint64_t age = group.base_at > context.now ? 0 : context.now - group.base_at;
    const LaneInputs inputs{memo.state_text_print(name, StateText::Contrib, group.contrib),
                            memo.state_text_print(name, StateText::LastBase, group.last_base), group.base_at, switch_on,
                            switch_on && age > kMaxBaseAgeSeconds};
    const LaneSight* seen = memo.lane(name, inputs);
    if (!seen) {
      auto files = lane_files_of(name, table->kind, group, switch_on, context.now, &memo);
      if (!files) return std::unexpected(files.error());
      LaneSight sight{inputs, wanted_hashes(files->files, {}), files->new_base.has_value()};
      memo.remember_lane(name, std::move(sight));
      made.emplace(name, std::move(*files));
      seen = memo.lane(name, inputs);
    }
    hashes.insert(seen->hashes.begin(), seen->hashes.end());
  }
  return hashes;
}

// Whether the lane must be published: it differs from the last index or that index has vanished.
bool lane_needs_publish(const LearnContext& context, const LearnState& state,
                        const std::map<std::string, std::string>& wanted, std::span<const std::string> keys) {
  if (!state.own_index) return !wanted.empty();
  return wanted != state.own_index->objects || !lane_index_listed(keys, context.device_id, state.own_index->gen);
}

// Publishes the own lane when it differs from the last index, that index has vanished or some
// of its objects have.
std::expected<void, std::string> publish_own_lane(const LearnContext& context, StorageBackend& backend,
                                                  const SecretKey& files_key, LearnState& state,
                                                  const std::string& nonce, std::span<const std::string> keys,
                                                  std::vector<std::string>& warnings, LearnMemo* memo) {
  std::optional<std::map<std::string, std::string>> memo_hashes;
  MadeLaneFiles made;
  if (memo) {
    auto hashes = own_lane_hashes(context, state, *memo, made);
    if (!hashes) return std::unexpected(hashes.error());
    memo_hashes = std::move(*hashes);
  }
  std::expected<OwnLane, std::string> lane = OwnLane{};
  if (!memo_hashes) {
    lane = own_lane_files(context, state);
    if (!lane) return std::unexpected(lane.error());
  }
  std::map<std::string, std::string> kept;
  if (context.content.stats) {
    auto months = list_stats_months(context.userdata_dir);
    if (!months) return std::unexpected(months.error());
    for (auto& [name, bytes] : *months) lane->files[name] = std::move(bytes);
  } else if (state.own_index) {
    for (const auto& [name, hash] : state.own_index->objects) {
      if (is_stats_entry(name)) kept[name] = hash;
    }
  }
  std::map<std::string, std::string> wanted;
  if (memo_hashes) {
    // Only the months are in `lane` yet: as in the files, they replace a group file of the same name.
    wanted = kept;
    for (auto& [name, hash] : *memo_hashes) wanted[name] = std::move(hash);
    for (const auto& [name, bytes] : lane->files) wanted[name] = utils::sha256_hex(bytes);
  } else {
    wanted = wanted_hashes(lane->files, kept);
  }
  // Entries kept without their bytes here (months while statistics are off) are left as they are.
  std::map<std::string, std::string> with_bytes = wanted;
  for (const auto& [name, hash] : kept) with_bytes.erase(name);
  std::optional<Index> whole;
  if (state.own_index) whole = without_lost_objects(*state.own_index, with_bytes, keys, context.device_id, files_key);
  // An unchanged lane is not published again: a new generation sends every peer to read it anew.
  if (!whole && !lane_needs_publish(context, state, wanted, keys)) return {};
  if (memo_hashes) {
    auto groups = own_lane_files(context, state, std::move(made));
    if (!groups) return std::unexpected(groups.error());
    for (auto& [name, bytes] : lane->files) groups->files[name] = std::move(bytes);
    lane = std::move(groups);
  }
  const std::optional<Index> prior = state.own_index;
  auto published =
      publish_lane_index(backend, files_key, context.device_id, nonce, whole ? whole : prior, lane->files, kept);
  if (!published) return std::unexpected(user_text(published.error()));
  // A group's new base counts only once the index naming it is out; peers read the old one till then.
  if (memo && !lane->rebased.empty()) memo->state_texts_moved();
  for (const auto& [name, base] : lane->rebased) {
    auto group = state.groups.find(name);
    if (group == state.groups.end()) continue;
    group->second.last_base = base;
    group->second.base_at = context.now;
  }
  state.index_gen = published->gen;
  state.own_index = *published;
  state.device = context.device_id;
  // Saved at once: a round that fails later must not leave the state naming the prior index,
  // or the next round would publish the same lane again under a new generation.
  if (auto saved = save_learn_state(context, state); !saved) return std::unexpected(saved.error());
  // A peer that listed the prior index may still be fetching what it names.
  std::vector<Index> indexes{*published};
  if (prior) indexes.push_back(*prior);
  if (auto reclaimed = reclaim_lane_objects(backend, files_key, context.device_id, indexes, context.now); !reclaimed) {
    warnings.push_back(utils::fill(learn_text::kReclaimFailed, user_text(reclaimed.error())));
  }
  return {};
}

// A local group takes part when its table exists, it has a state, or some peer's mirror has
// a base for it.
bool selected(const LearnGroup& group, const LearnState& state, const fs::path& dir) {
  if (is_file_not_folder(group.path)) return true;
  if (state.groups.contains(group.name)) return true;
  for (const auto& [id, gen] : state.peer_seen) {
    if (!is_valid_device_id(id)) continue;
    if (is_file_not_folder(utils::join_relative_path(peer_mirror_dir(dir, id, gen), group.name + ".base"))) return true;
  }
  return false;
}

// The folders a group's table and its peers' bases would appear in, watched before they are read.
void watch_group_folders(LearnMemo& memo, const LearnGroup& group, const LearnState& state, const fs::path& dir) {
  memo.watch_round(group.path.parent_path());
  for (const auto& [id, gen] : state.peer_seen) {
    if (!is_valid_device_id(id)) continue;
    memo.watch_round(utils::join_relative_path(peer_mirror_dir(dir, id, gen), group.name + ".base").parent_path());
  }
}

// The groups chosen for rebuilding; `quiet` when every one of them was skipped as quiet.
struct ChosenGroups {
  std::vector<LearnGroup> groups;
  bool quiet = false;
};

std::expected<ChosenGroups, std::string> materialize_under_edits(const LearnContext& context, LearnCoreRequests& core,
                                                                 LearnState& state,
                                                                 const std::set<std::string>& skipped,
                                                                 std::vector<std::string>& warnings, LearnRoundIo io,
                                                                 bool& unsaved) {
  const fs::path dir = learn_state_dir(context.state_dir, context.library);
  ChosenGroups chosen;
  std::vector<LearnGroup> listed;
  if (!io.memo)
    listed = list_local_learn_tables(context.userdata_dir, context.content.learned, context.content.completion);
  for (const LearnGroup& group : io.memo ? io.memo->local_tables(context) : listed) {
    if (io.memo) watch_group_folders(*io.memo, group, state, dir);
    if (!skipped.contains(group.name) && selected(group, state, dir)) chosen.groups.push_back(group);
  }
  auto open = query_edit_sessions(core, chosen.groups);
  if (!open) return std::unexpected(open.error());
  if (open->empty()) {
    chosen.quiet = chosen.groups.empty();
    return chosen;
  }
  std::set<std::string> refused;
  BegunEdits begun = begin_table_edits(core, std::move(*open), refused);
  const std::uint64_t reused_before = io.memo ? io.memo->reused() : 0;
  const std::uint64_t noted_before = io.memo ? io.memo->quiet_groups_noted() : 0;
  auto result =
      materialize_groups(context, state, dir, warnings, begun.groups, *io.table_fs, *io.random, io.memo, &unsaved);
  // Every session the core may have opened is ended, a failed rebuild included: none may outlive the round.
  for (auto& failure : end_table_edits(core, begun.paths)) warnings.push_back(std::move(failure));
  if (!result) return std::unexpected(result.error());
  // Each group skipped as quiet, or rebuilt to no change and noted as quiet.
  chosen.quiet =
      io.memo && begun.groups.size() == chosen.groups.size() &&
      (io.memo->reused() - reused_before) + (io.memo->quiet_groups_noted() - noted_before) == chosen.groups.size();
  return chosen;
}

// The first moment (seconds) a group's base becomes old enough to be renewed, which changes its
// lane files; the largest value when none will.
std::uint64_t first_base_renewal(const LearnContext& context, const LearnState& state) {
  std::uint64_t renew_at = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [name, group] : state.groups) {
    auto table = group_table_file(name);
    if (!table || !switch_of(context, table->kind)) continue;
    if (group.base_at > std::numeric_limits<std::uint64_t>::max() - kMaxBaseAgeSeconds - 1) continue;
    const std::uint64_t aged_at = group.base_at + kMaxBaseAgeSeconds + 1;
    if (aged_at > context.now) renew_at = std::min(renew_at, aged_at);
  }
  return renew_at;
}

// The end of a round skipped whole: last_ok moves as after any successful round.
// `state_file` is the round's look at the state file, which found it as the rewrite before left it.
std::expected<LearnReport, std::string> end_quiet_round(const LearnContext& context, LearnState& state, LearnMemo& memo,
                                                        std::span<const std::string> keys,
                                                        const FileSight& state_file) {
  LearnReport report;
  report.lanes = learn_lanes_from_listing(keys);
  state.last_ok = context.now;
  auto patched = save_learn_state_last_ok(context, state, platform::system_file_system(), state_file.stamp);
  if (!patched) return std::unexpected(patched.error());
  if (*patched) {
    memo.state_texts_kept(context);
    memo.quiet_round_rewrote(context, state);
    return report;
  }
  memo.forget_quiet_round();
  if (auto saved = save_learn_state(context, state); !saved) return std::unexpected(saved.error());
  return report;
}

// The round's look at the state file before it works, with a memo. `as_saved`: the memo has
// `state` as the file holds it, as it saw the file after its last save; when the round then saves
// nothing and leaves nothing unsaved, last_ok is all that moves.
struct StateFileBefore {
  bool as_saved = false;
  std::uint64_t saves = 0;  // learn_state_saves() then
  std::optional<FileSight> sight;
};

StateFileBefore look_at_state_file(const LearnContext& context, LearnMemo* memo) {
  StateFileBefore before;
  before.as_saved = memo && memo->state_current(context);
  before.saves = learn_state_saves();
  if (!memo) return before;
  memo->state_unknown();
  // The sight state_current has just taken serves; without it, a stat.
  before.sight = before.as_saved ? memo->state_file_seen(context)
                                 : memo->look(learn_state_file(context.state_dir, context.library));
  return before;
}

// Puts the own lane up and deletes the lanes of the ids this device retired, when the round may
// write the library; the retired ids whose lanes are gone.
std::expected<std::vector<std::string>, std::string> publish_and_retire(
    const LearnContext& context, StorageBackend& backend, const SecretKey& files_key, LearnState& state,
    const std::string& nonce, std::span<const std::string> keys, std::vector<std::string>& warnings, LearnMemo* memo) {
  if (context.access != LearnAccess::Full) return std::vector<std::string>{};
  // The device's id changed since its lane went up: the lane goes up whole under the new id,
  // so peers find every contribution there, and the old id is retired.
  if (state.own_index && !state.device.empty() && state.device != context.device_id) {
    if (auto moved = publish_learn_lane(context, backend, files_key, state, nonce); !moved) {
      return std::unexpected(moved.error());
    }
  } else if (auto published = publish_own_lane(context, backend, files_key, state, nonce, keys, warnings, memo);
             !published) {
    return std::unexpected(published.error());
  }
  return delete_retired_learn_ids(context, backend, state, warnings);
}

// Saves the state at the round's end: last_ok alone rewritten in place when it is all that moved
// since the memo's look before the round, else the whole state. Whether it was the former.
std::expected<bool, std::string> save_round_state(const LearnContext& context, const LearnState& state, LearnMemo* memo,
                                                  const StateFileBefore& before, bool unsaved) {
  std::optional<platform::FileStamp> state_file_now;
  if (before.as_saved && !unsaved && learn_state_saves() == before.saves && before.sight) {
    state_file_now = memo->look(learn_state_file(context.state_dir, context.library)).stamp;
  }
  const bool only_last_ok = state_file_now && *state_file_now == before.sight->stamp;
  std::expected<bool, std::string> patched = false;
  if (only_last_ok) patched = save_learn_state_last_ok(context, state, platform::system_file_system(), state_file_now);
  if (!patched) return std::unexpected(patched.error());
  if (*patched) {
    memo->state_texts_kept(context);
  } else if (auto saved = save_learn_state(context, state); !saved) {
    return std::unexpected(saved.error());
  }
  return patched;
}

}  // namespace

std::expected<LearnReport, std::string> run_learn_round(const LearnContext& context, LearnCoreRequests& core,
                                                        StorageBackend& backend, const SecretKey& files_key,
                                                        LearnState& state, const std::set<std::string>& skipped,
                                                        LearnRoundIo io) {
  LearnReport report;
  bool unsaved = false;
  // Listed before the state file is looked at: that look then comes right before the round
  // relies on it, and stands for the one the rewrite of last_ok would take.
  auto keys = list_learn_keys(backend);
  if (!keys) {
    if (io.memo) io.memo->state_unknown();
    return std::unexpected(user_text(keys.error()));
  }
  const StateFileBefore before = look_at_state_file(context, io.memo);
  if (io.memo) {
    io.memo->begin(context);
    // Nothing the round would read has moved since a round that changed nothing.
    if (before.as_saved && before.sight && io.memo->round_quiet(context, state, *keys, skipped, *before.sight)) {
      return end_quiet_round(context, state, *io.memo, *keys, *before.sight);
    }
    io.memo->start_round(context, state);
  }
  auto nonce = ensure_owner_nonce(context, state);
  if (!nonce) return std::unexpected(nonce.error());

  auto deleted = publish_and_retire(context, backend, files_key, state, *nonce, *keys, report.warnings, io.memo);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto refreshed = refresh_peer_mirrors(context, backend, files_key, state, *keys, report.warnings); !refreshed) {
    return std::unexpected(refreshed.error());
  }
  // The listing predates the deletions: a retired id counted beside its successor would count a device twice.
  report.lanes = learn_lanes_from_listing(*keys);
  for (const auto& id : *deleted) report.lanes.erase(id);

  auto built = materialize_under_edits(context, core, state, skipped, report.warnings, io, unsaved);
  if (!built) return std::unexpected(built.error());

  write_peer_stats(context, state, report.warnings);
  state.last_ok = context.now;
  auto patched = save_round_state(context, state, io.memo, before, unsaved);
  if (!patched) return std::unexpected(patched.error());
  // After the save: the state on disk until then may still name the mirrors merged before.
  prune_peer_mirrors(context, state, io.memo);
  if (io.memo) {
    const bool quiet = *patched && built->quiet && skipped.empty() && report.warnings.empty() && deleted->empty() &&
                       peer_mirrors_up_to_date(context, state, *keys);
    if (quiet) {
      io.memo->remember_quiet_round(context, state, std::move(*keys), built->groups,
                                    first_base_renewal(context, state));
    } else {
      io.memo->forget_quiet_round();
    }
  }
  return report;
}

std::expected<void, std::string> publish_learn_lane(const LearnContext& context, StorageBackend& backend,
                                                    const SecretKey& files_key, LearnState& state,
                                                    const std::string& owner_nonce) {
  LaneFiles files;
  std::map<std::string, std::string> bases;
  for (const auto& [name, group] : state.groups) {
    auto table = group_table_file(name);
    if (!table) continue;
    Contribution contrib = empty_contribution(table->kind);
    if (!group.contrib.empty()) {
      auto parsed = parse_contribution(table->kind, group.contrib);
      if (!parsed) return std::unexpected(utils::fill(learn_text::kOwnContributionBroken, log_text(parsed.error())));
      contrib = std::move(*parsed);
    }
    // A group never published and with nothing to give would only add an empty file to the lane.
    if (group.last_base.empty() && !(switch_of(context, table->kind) && has_content(contrib))) continue;
    std::string base = format_contribution(contrib);
    files[name + ".base"] = utils::to_bytes(base);
    bases[name] = std::move(base);
  }
  if (context.content.stats) {
    auto months = list_stats_months(context.userdata_dir);
    if (!months) return std::unexpected(months.error());
    for (auto& [name, bytes] : *months) files[name] = std::move(bytes);
  }
  auto published = publish_lane_index(backend, files_key, context.device_id, owner_nonce, std::nullopt, files, {});
  if (!published) return std::unexpected(user_text(published.error()));
  for (auto& [name, base] : bases) {
    auto& group = state.groups[name];
    group.last_base = std::move(base);
    group.base_at = context.now;
  }
  const std::string previous = state.device;
  state.device = context.device_id;
  if (!previous.empty() && previous != context.device_id &&
      std::ranges::find(state.retire, previous) == state.retire.end()) {
    state.retire.push_back(previous);
  }
  state.index_gen = published->gen;
  state.own_index = std::move(*published);
  return save_learn_state(context, state);
}

bool delete_retired_learn_id(StorageBackend& backend, const std::string& id, std::vector<std::string>& deleted,
                             std::vector<std::string>& warnings) {
  auto removed = delete_learn_lane(backend, id);
  // Kept for the next round rather than failing this one: peers only count the old lane twice meanwhile.
  if (!removed) {
    warnings.push_back(utils::fill(learn_text::kRetiredDeleteFailed, id, user_text(removed.error())));
    return true;
  }
  deleted.push_back(id);
  return false;
}

std::vector<std::string> delete_retired_learn_ids(const LearnContext& context, StorageBackend& backend,
                                                  LearnState& state, std::vector<std::string>& warnings) {
  std::vector<std::string> deleted;
  std::vector<std::string> still;
  for (const auto& id : state.retire) {
    if (delete_retired_learn_id(backend, id, deleted, warnings)) still.push_back(id);
  }
  if (still != state.retire) {
    state.retire = std::move(still);
    if (auto saved = save_learn_state(context, state); !saved) warnings.push_back(saved.error());
  }
  return deleted;
}

}  // namespace drel::sync
