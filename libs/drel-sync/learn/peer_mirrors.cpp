#include "drel-sync/learn/peer_mirrors.h"

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "drel-platform/durable_file.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/lane_index.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/round_memo.h"
#include "drel-sync/learn/table_files.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/path_segments.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

namespace fs = std::filesystem;

struct MirrorUpdate {
  std::string device;
  std::optional<Index> index;  // none when the index could not be read
  std::vector<std::string> problems;
  std::map<std::string, utils::Bytes> changes;  // lane file name -> new bytes
};

std::optional<std::uint64_t> seen_gen(const LearnState& state, const std::string& device) {
  auto it = state.peer_seen.find(device);
  if (it == state.peer_seen.end()) return std::nullopt;
  return it->second;
}

// Step 3 of a refresh: peers whose lane is gone, whose device folder is gone too, and whose
// last known index no longer answers are forgotten. True when one was.
std::expected<bool, std::string> forget_gone_peers(const fs::path& dir, StorageBackend& backend, LearnState& state,
                                                   const std::set<std::string>& lanes) {
  std::set<std::string> known;
  for (const auto& [id, gen] : state.peer_seen) known.insert(id);
  for (const auto& [id, index] : state.peer_index) known.insert(id);
  std::vector<std::string> gone;
  for (const std::string& id : known) {
    if (!lanes.contains(id)) gone.push_back(id);
  }
  if (gone.empty()) return false;

  auto devices = backend.list(devices_prefix());
  if (!devices) return std::unexpected(user_text(devices.error()));
  const std::vector<std::string> names = child_names_under(*devices, devices_prefix());
  const std::set<std::string> registered(names.begin(), names.end());

  std::vector<std::string> forgotten;
  for (const std::string& id : gone) {
    if (registered.contains(id)) continue;
    std::uint64_t n = seen_gen(state, id).value_or(0);
    if (auto it = state.peer_index.find(id); it != state.peer_index.end()) n = std::max(n, it->second.gen);
    // An id that breaks the device-id rule never makes a store key; it is simply forgotten.
    if (n > 0 && is_valid_device_id(id)) {
      auto found = backend.stat(learn_index_key(id, n));
      if (!found) return std::unexpected(user_text(found.error()));
      if (*found) continue;  // the listing missed it
    }
    forgotten.push_back(id);
  }
  for (const std::string& id : forgotten) {
    utils::log_sync(utils::fill(learn_text::kPeerGone, id));
    forget_peer(dir, state, id);
  }
  return !forgotten.empty();
}

// A device that moved to a new id publishes its whole lane again under that id with the same
// owner nonce, then deletes the old lane; its old device folder goes only with its own next
// round. Until then the old mirror would be merged beside the new one and every row of that
// device counted twice, so a peer whose lane has left the store while a listed peer's mirror
// carries its owner is forgotten at once. True when one was.
bool forget_moved_peers(const fs::path& dir, LearnState& state, const std::set<std::string>& lanes) {
  std::set<std::string> listed_owners;
  for (const auto& [id, index] : state.peer_index) {
    if (lanes.contains(id) && !index.owner.empty()) listed_owners.insert(index.owner);
  }
  std::vector<std::string> moved;
  for (const auto& [id, index] : state.peer_index) {
    if (!lanes.contains(id) && listed_owners.contains(index.owner)) moved.push_back(id);
  }
  for (const std::string& id : moved) {
    utils::log_sync(utils::fill(learn_text::kPeerGone, id));
    forget_peer(dir, state, id);
  }
  return !moved.empty();
}

// Step 5 for one peer: its index at generation `gen` and the lane files that changed.
std::expected<MirrorUpdate, std::string> fetch_update(StorageBackend& backend, const SecretKey& files_key,
                                                      const LearnState& state, const std::string& id,
                                                      std::uint64_t gen) {
  MirrorUpdate update{id, std::nullopt, {}, {}};
  const Index* known = nullptr;
  if (auto it = state.peer_index.find(id); it != state.peer_index.end()) known = &it->second;

  auto sealed = backend.get(learn_index_key(id, gen));
  if (!sealed) return std::unexpected(user_text(sealed.error()));
  if (!*sealed) {
    update.problems.push_back(utils::fill(learn_text::kIndexUnavailable, id, gen, learn_text::kIndexGone));
    return update;
  }
  auto index = read_learn_index(files_key, id, gen, **sealed);
  if (!index) {
    update.problems.push_back(utils::fill(learn_text::kIndexUnavailable, id, gen, index.error()));
    return update;
  }
  for (const auto& [name, hash] : index->objects) {
    if (!is_safe_key(name)) {
      update.problems.push_back(utils::fill(learn_text::kPeerObjectNameUnsafe, id, name));
      continue;
    }
    if (known && known->objects.contains(name) && known->objects.at(name) == hash) continue;
    const std::string stored_name = object_name(files_key, hash);
    auto object = backend.get(learn_object_key(id, stored_name));
    if (!object) return std::unexpected(user_text(object.error()));
    if (!*object) {
      update.problems.push_back(utils::fill(learn_text::kPeerObjectMissing, id, name));
      continue;
    }
    auto bytes = fetch_learn_object(files_key, stored_name, hash, **object);
    if (!bytes) {
      update.problems.push_back(utils::fill(learn_text::kPeerObjectUnavailable, id, name, bytes.error()));
      continue;
    }
    update.changes.emplace(name, std::move(*bytes));
  }
  update.index = std::move(*index);
  return update;
}

std::string os_text(const std::error_code& error) { return error.message(); }

// Step 6.4: builds the new mirror in its ".tmp-" folder, then renames it into place.
std::expected<void, std::string> write_mirror(const fs::path& dir, const LearnState& state,
                                              const MirrorUpdate& update) {
  const std::string& id = update.device;
  std::optional<fs::path> old;
  if (auto gen = seen_gen(state, id)) old = peer_mirror_dir(dir, id, *gen);
  const fs::path tmp = dir / "peers" / id / (".tmp-" + std::to_string(update.index->gen));
  const fs::path final_dir = peer_mirror_dir(dir, id, update.index->gen);
  std::error_code ignored;
  fs::remove_all(tmp, ignored);

  for (const auto& [name, hash] : update.index->objects) {
    const fs::path path = utils::join_relative_path(tmp, name);
    if (auto change = update.changes.find(name); change != update.changes.end()) {
      if (auto written = write_file_replacing(path, change->second); !written) {
        return std::unexpected(utils::fill("{}: {}", name, written.error()));
      }
      continue;
    }
    if (!old) return std::unexpected(utils::fill("{}: {}", name, learn_text::kNoOldMirror));
    // Copied through the durable writer: the mirror must hold whole files after a crash too,
    // since an up-to-date generation is never fetched again.
    auto bytes = read_file_if_exists(utils::join_relative_path(*old, name));
    if (!bytes) return std::unexpected(utils::fill("{}: {}", name, bytes.error()));
    if (!*bytes) return std::unexpected(utils::fill("{}: {}", name, platform::SysError{ENOENT}.text()));
    if (auto written = write_file_replacing(path, **bytes); !written) {
      return std::unexpected(utils::fill("{}: {}", name, written.error()));
    }
  }
  std::error_code error;
  fs::create_directories(tmp, error);
  if (error) return std::unexpected(os_text(error));
  fs::remove_all(final_dir, ignored);
  if (auto renamed = platform::rename_durably(platform::system_file_system(), tmp, final_dir); !renamed) {
    return std::unexpected(renamed.error().text());
  }
  return {};
}

void apply_update(const fs::path& dir, LearnState& state, const MirrorUpdate& update,
                  std::vector<std::string>& warnings) {
  if (auto written = write_mirror(dir, state, update); !written) {
    std::error_code ignored;
    fs::remove_all(dir / "peers" / update.device / (".tmp-" + std::to_string(update.index->gen)), ignored);
    warnings.push_back(utils::fill(learn_text::kMirrorWriteFailed, update.device, written.error()));
    state.peer_index.erase(update.device);
    return;
  }
  state.peer_seen[update.device] = update.index->gen;
  state.peer_index[update.device] = *update.index;
}

// The newest generation each peer's lane has in the listing.
std::map<std::string, std::uint64_t> latest_peer_generations(const LearnContext& context,
                                                             std::span<const std::string> learn_keys) {
  std::map<std::string, std::uint64_t> latest;
  for (const std::string& key : learn_keys) {
    auto parsed = split_learn_key(key);
    if (!parsed || parsed->device == context.device_id) continue;
    auto [it, inserted] = latest.try_emplace(parsed->device, parsed->gen);
    if (!inserted) it->second = std::max(it->second, parsed->gen);
  }
  return latest;
}

// Only the very generation mirrored is up to date: a lower one (a lane started over) is fetched too.
bool mirror_up_to_date(const LearnState& state, const std::string& id, std::uint64_t gen) {
  auto known = state.peer_index.find(id);
  return known != state.peer_index.end() ? known->second.gen == gen : gen == 0;
}

void erase_peer_seen(std::map<std::string, GroupState>& groups, std::string_view device) {
  for (auto& [name, group] : groups) group.peer_seen.erase(std::string(device));
}

}  // namespace

fs::path peer_mirror_dir(const fs::path& learn_dir, std::string_view device, std::uint64_t gen) {
  return learn_dir / "peers" / std::string(device) / std::to_string(gen);
}

std::expected<void, std::string> refresh_peer_mirrors(const LearnContext& context, StorageBackend& backend,
                                                      const SecretKey& files_key, LearnState& state,
                                                      std::span<const std::string> learn_keys,
                                                      std::vector<std::string>& warnings) {
  const fs::path dir = learn_state_dir(context.state_dir, context.library);
  const std::set<std::string> lanes = learn_lanes_from_listing(learn_keys);
  auto forgot = forget_gone_peers(dir, backend, state, lanes);
  if (!forgot) return std::unexpected(forgot.error());
  bool changed = *forgot;

  std::vector<MirrorUpdate> updates;
  for (const auto& [id, gen] : latest_peer_generations(context, learn_keys)) {
    if (mirror_up_to_date(state, id, gen)) continue;
    auto update = fetch_update(backend, files_key, state, id, gen);
    if (!update) return std::unexpected(update.error());
    updates.push_back(std::move(*update));
  }

  const std::set<std::string> retired(state.retire.begin(), state.retire.end());
  for (const MirrorUpdate& update : updates) {
    if (retired.contains(update.device)) continue;
    if (!update.index || !update.problems.empty()) {
      warnings.insert(warnings.end(), update.problems.begin(), update.problems.end());
      continue;
    }
    if (!is_valid_device_id(update.device)) {
      warnings.push_back(utils::fill(learn_text::kPeerIdSkipped, update.device));
      continue;
    }
    apply_update(dir, state, update, warnings);
    changed = true;
  }
  if (forget_moved_peers(dir, state, lanes)) changed = true;
  if (changed) {
    if (auto saved = save_learn_state(context, state); !saved) return std::unexpected(saved.error());
  }
  return {};
}

bool peer_mirrors_up_to_date(const LearnContext& context, const LearnState& state,
                             std::span<const std::string> learn_keys) {
  const std::set<std::string> lanes = learn_lanes_from_listing(learn_keys);
  for (const auto& [id, gen] : state.peer_seen) {
    if (!lanes.contains(id)) return false;
  }
  for (const auto& [id, index] : state.peer_index) {
    if (!lanes.contains(id)) return false;
  }
  for (const auto& [id, gen] : latest_peer_generations(context, learn_keys)) {
    if (!mirror_up_to_date(state, id, gen)) return false;
  }
  return true;
}

void forget_peer(const fs::path& learn_dir, LearnState& state, std::string_view device) {
  const std::string id(device);
  state.peer_seen.erase(id);
  state.peer_index.erase(id);
  erase_peer_seen(state.groups, id);
  if (state.pending) erase_peer_seen(state.pending->groups, id);
  // An id that breaks the rule could name any folder ("..", "a/b"): it never becomes a path.
  if (!is_valid_device_id(id)) {
    utils::log_sync(utils::fill(learn_text::kPeerIdSkipped, id));
    return;
  }
  const fs::path folder = learn_dir / "peers" / id;
  std::error_code error;
  fs::remove_all(folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    utils::log_sync(utils::fill(learn_text::kMirrorRemoveFailed, utils::display_path(folder), error.message()));
  }
}

void prune_peer_mirrors(const LearnContext& context, const LearnState& state, LearnMemo* memo) {
  const fs::path dir = learn_state_dir(context.state_dir, context.library);
  std::set<std::pair<std::string, std::string>> used;
  auto add = [&](const std::map<std::string, std::uint64_t>& seen) {
    for (const auto& [id, gen] : seen) used.emplace(id, std::to_string(gen));
  };
  add(state.peer_seen);
  for (const auto& [name, group] : state.groups) add(group.peer_seen);
  if (state.pending) {
    for (const auto& [name, group] : state.pending->groups) add(group.peer_seen);
  }
  if (memo && memo->mirrors_pruned(dir / "peers", used)) return;
  // Each folder is seen before it is listed: one changed after the sight no longer matches it.
  std::vector<std::pair<fs::path, FileSight>> sights;
  if (memo) sights.emplace_back(dir / "peers", memo->look(dir / "peers"));
  bool removed = false;
  std::error_code error;
  fs::directory_iterator peers(dir / "peers", error);
  for (; !error && peers != fs::directory_iterator(); peers.increment(error)) {
    const fs::path peer = peers->path();
    const std::string peer_name = peer.filename().string();
    if (memo) sights.emplace_back(peer, memo->look(peer));
    std::error_code list_error;
    fs::directory_iterator mirrors(peer, list_error);
    if (list_error) continue;
    std::vector<fs::path> entries;
    for (; !list_error && mirrors != fs::directory_iterator(); mirrors.increment(list_error))
      entries.push_back(mirrors->path());
    bool remaining = false;
    for (const fs::path& entry : entries) {
      if (used.contains({peer_name, entry.filename().string()})) {
        remaining = true;
        continue;
      }
      std::error_code remove_error;
      removed = true;
      fs::remove_all(entry, remove_error);
      if (remove_error) {
        utils::log_sync(
            utils::fill(learn_text::kOldMirrorRemoveFailed, utils::display_path(entry), remove_error.message()));
        remaining = true;
      }
    }
    if (!remaining) {
      std::error_code ignored;
      removed = true;
      fs::remove(peer, ignored);
    }
  }
  // A listing that deleted something changed the folders it saw: the next one looks again.
  if (memo && !error && !removed) memo->remember_prune(std::move(used), std::move(sights));
}

}  // namespace drel::sync
