/*
 * Hands out a peer's contribution to a group from memory while the two files it came from look
 * unchanged, and reads the mirror again otherwise. Callers get pointers into the kept entries, so
 * reading a mirror again or pruning it ends the life of what was handed out. Pruning asks the
 * learning state which generations are still named, by its current peers or by the group's last
 * merge.
 */
#include "drel-sync/learn/kept_mirrors.h"

#include <utility>

#include "drel-sync/ids.h"
#include "drel-sync/learn/mirror_reading.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-utils/path_segments.h"

namespace drel::sync {
namespace {

// Whether the state's peers or the group's last merge name the mirror.
bool mirror_named(const LearnState& state, const std::string& device, std::uint64_t gen, const std::string& group) {
  // The generation must match exactly: if the peer is now at 5, its mirror 4 fails here and stays
  // named only if the group's last merge recorded 4.
  auto current = state.peer_seen.find(device);
  if (current != state.peer_seen.end() && current->second == gen) return true;
  auto merged = state.groups.find(group);
  if (merged == state.groups.end()) return false;
  auto seen = merged->second.peer_seen.find(device);
  return seen != merged->second.peer_seen.end() && seen->second == gen;
}

// Stricter than being named: the parsed contribution is also dropped once its group is not among
// the edited ones.
bool mirror_kept(const LearnState& state, const std::set<std::string>& edited, const std::string& device,
                 std::uint64_t gen, const std::string& group) {
  return edited.contains(group) && mirror_named(state, device, gen, group);
}

}  // namespace

std::expected<const PackedContribution*, std::string> KeptMirrors::mirror(const std::filesystem::path& learn_dir,
                                                                          const std::string& device, std::uint64_t gen,
                                                                          const std::string& group, LearnKind kind,
                                                                          FolderLooks& looks) {
  auto as_pointer = [](const MirrorRead& read) { return read.contribution ? &*read.contribution : nullptr; };
  // An id that cannot name a folder is refused by the reader, never joined into a path here.
  if (!is_valid_device_id(device)) {
    auto read = read_packed_mirror(learn_dir, device, gen, group, kind);
    if (!read) return std::unexpected(read.error());
    return nullptr;
  }
  const auto folder = peer_mirror_dir(learn_dir, device, gen);
  const auto base_path = utils::join_relative_path(folder, group + ".base");
  const auto delta_path = utils::join_relative_path(folder, group + ".delta");
  auto key = std::tuple{device, gen, group};
  auto found = mirrors_.find(key);
  // Both files must be unchanged, since the contribution is read from the pair. An entry without a
  // contribution is reused too and gives null again.
  if (found != mirrors_.end() && looks.unchanged(found->second.base, base_path) &&
      looks.unchanged(found->second.delta, delta_path)) {
    ++reused_;
    return as_pointer(found->second);
  }
  // The sights are taken before the read, so that a file replaced during it is later compared with
  // its earlier state and read again.
  MirrorRead fresh{looks.look(base_path), looks.look(delta_path), std::nullopt};
  auto read = read_packed_mirror(learn_dir, device, gen, group, kind);
  if (!read) {
    // A failed read drops the older entry as well, so stale content is not served after an error.
    if (found != mirrors_.end()) mirrors_.erase(found);
    return std::unexpected(read.error());
  }
  fresh.contribution = std::move(*read);
  if (found == mirrors_.end()) found = mirrors_.emplace(std::move(key), MirrorRead{}).first;
  found->second = std::move(fresh);
  return as_pointer(found->second);
}

void KeptMirrors::keep_only(const LearnState& state, const std::set<std::string>& edited) {
  std::erase_if(mirrors_, [&](const auto& entry) {
    const auto& [device, gen, group] = entry.first;
    return !mirror_kept(state, edited, device, gen, group);
  });
  // The layouts are small: kept while a peer or a group's merge still names their mirror.
  std::erase_if(laid_out_, [&](const auto& entry) {
    const auto& [device, gen, group, extension] = entry.first;
    return !mirror_named(state, device, gen, group);
  });
}

void KeptMirrors::keep_group_only(const LearnState& state, const std::string& group,
                                  const std::set<std::string>& edited) {
  // Other groups' mirrors and all layouts are left alone here.
  std::erase_if(mirrors_, [&](const auto& entry) {
    return std::get<2>(entry.first) == group &&
           !mirror_kept(state, edited, std::get<0>(entry.first), std::get<1>(entry.first), group);
  });
}

void KeptMirrors::forget() {
  mirrors_.clear();
  laid_out_.clear();
}

}  // namespace drel::sync
