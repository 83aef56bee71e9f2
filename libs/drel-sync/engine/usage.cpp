/*
 * Adds up what a library takes in the store, from one listing of its keys and sizes. The newest
 * two manifests of each device are opened first to learn which blobs live files refer to; every
 * listed object is then counted as blob, device lane or other. Lanes are gathered during that pass
 * and split afterwards into statistics and learning data with the help of their newest indexes. A
 * storage error ends the whole count, while a manifest that does not open only leaves the figures
 * that depend on references unset.
 */
#include "drel-sync/engine/usage.h"

#include <algorithm>
#include <map>
#include <set>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/lane_index.h"
#include "drel-sync/manifest.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"

namespace drel::sync {
namespace {

constexpr std::string_view kStatsFolder = "stats/";

// The newest two of `gens`, newest first, each once.
std::vector<std::uint64_t> newest_two(std::vector<std::uint64_t> gens) {
  // Equal numbers must stand side by side for unique to drop them: 3, 5, 5, 4 becomes 5, 5, 4, 3,
  // then 5, 4, 3, and 5, 4 are kept.
  std::sort(gens.begin(), gens.end(), std::greater<>());
  gens.erase(std::unique(gens.begin(), gens.end()), gens.end());
  if (gens.size() > 2) gens.resize(2);
  return gens;
}

// The lane id of a key below "{root}/learn/", when its segment is a valid device id.
std::optional<std::string> lane_of(std::string_view key, std::string_view learn) {
  // For a key that goes on with "pc-a/x" after the prefix this gives "pc-a"; a key with no further
  // slash belongs to no lane.
  if (!key.starts_with(learn)) return std::nullopt;
  std::string_view rest = key.substr(learn.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view lane = rest.substr(0, slash);
  if (!is_valid_device_id(lane)) return std::nullopt;
  return std::string(lane);
}

void add_to_kind(ResourceUsage& resources, ResourceKind kind, std::uint64_t size) {
  switch (kind) {
    case ResourceKind::Themes: resources.themes += size; break;
    case ResourceKind::Extensions: resources.extensions += size; break;
    case ResourceKind::Schemas: resources.schemas += size; break;
  }
}

// The one kind all referring file keys share, if any.
std::optional<ResourceKind> common_kind(const std::set<std::string>& file_keys) {
  std::optional<ResourceKind> kind;
  for (const std::string& key : file_keys) {
    auto this_kind = resource_kind(key);
    // One file outside the known kinds, or two files of different kinds, leaves the blob without a
    // kind, so a blob shared by a theme and a schema is counted under neither.
    if (!this_kind || (kind && *kind != *this_kind)) return std::nullopt;
    kind = this_kind;
  }
  return kind;
}

// Blob key -> file keys of the live entries that refer to it, from every device's two
// newest manifests; none when a manifest does not open.
SyncResult<std::optional<std::map<std::string, std::set<std::string>>>> referenced_blobs(
    StorageBackend& backend, const SecretKey& files_key,
    const std::map<std::string, std::vector<std::uint64_t>>& gens) {
  std::map<std::string, std::set<std::string>> referenced;
  std::map<ContentHash, std::string> names;  // content hash -> blob key
  for (const auto& [device, device_gens] : gens) {
    for (std::uint64_t gen : newest_two(device_gens)) {
      auto sealed = backend.get(manifest_key(device, gen));
      if (!sealed) return std::unexpected(SyncError::from(sealed.error()));
      // The object can be gone by now, since the listing was taken earlier; it is skipped without
      // an error.
      if (!*sealed) continue;
      auto manifest = read_manifest(files_key, device, gen, **sealed);
      if (!manifest) {
        utils::warn_library(utils::fill(round_text::kUsageManifestUnreadable, log_text(manifest.error())));
        // An empty optional inside a success, not an error. The files this manifest names are
        // unknown, so going on could count blobs it still uses as unreferenced.
        return std::optional<std::map<std::string, std::set<std::string>>>{};
      }
      for (const auto& [file_key, entry] : manifest->files) {
        if (entry.deleted) continue;
        auto name = names.find(entry.hash);
        // Keeps the blob key of each content hash, so content that several files or manifests
        // share has its name derived once.
        if (name == names.end()) name = names.emplace(entry.hash, blob_key(object_name(files_key, entry.hash))).first;
        referenced[name->second].insert(file_key);
      }
    }
  }
  return std::optional{std::move(referenced)};
}

// Object keys of the lane's statistics, from its two newest readable-or-skipped indexes.
SyncResult<std::set<std::string>> lane_stats_objects(StorageBackend& backend, const SecretKey& files_key,
                                                     const std::string& lane, const std::vector<ObjectEntry>& objects) {
  std::vector<std::uint64_t> gens;
  for (const ObjectEntry& object : objects) {
    // Only keys that parse as this lane's index give a generation; its other objects are passed
    // over.
    if (auto parsed = split_learn_key(object.key); parsed && parsed->device == lane) gens.push_back(parsed->gen);
  }
  std::set<std::string> stats;
  for (std::uint64_t gen : newest_two(std::move(gens))) {
    auto sealed = backend.get(learn_index_key(lane, gen));
    if (!sealed) return std::unexpected(SyncError::from(sealed.error()));
    if (!*sealed) continue;
    auto index = read_learn_index(files_key, lane, gen, **sealed);
    if (!index) continue;  // its statistics then count as learning data
    for (const auto& [name, hash] : index->objects) {
      // The index gives content hashes, which are turned into store keys here so that they can be
      // compared with the listing.
      if (name.starts_with(kStatsFolder)) stats.insert(learn_object_key(lane, object_name(files_key, hash)));
    }
  }
  return stats;
}

}  // namespace

std::optional<ResourceKind> resource_kind(std::string_view file_key) {
  auto split = [](std::string_view key) {
    auto slash = key.find('/');
    return slash == std::string_view::npos ? std::pair{key, std::string_view{}}
                                           : std::pair{key.substr(0, slash), key.substr(slash + 1)};
  };
  auto [first, rest] = split(file_key);
  // Drops one leading platform segment, so "desktop/themes/a" is judged by "themes".
  // "desktop/mobile/skins/a" leaves "mobile" and "skins/a", which the skins check below takes as a
  // theme.
  if (first == "desktop" || first == "mobile") std::tie(first, rest) = split(rest);
  if (first == "themes") return ResourceKind::Themes;
  if (first == "mobile" && split(rest).first == "skins") return ResourceKind::Themes;
  if (first == "extensions") return ResourceKind::Extensions;
  if (first == "schemas") return ResourceKind::Schemas;
  return std::nullopt;
}

// `cancelled` must hold a function, as calling an empty one throws. It is asked after the listing
// and before each lane, not between manifests.
SyncResult<StorageUsage> compute_storage_usage(StorageBackend& backend, const SecretKey& sync_key,
                                               const std::function<bool()>& cancelled) {
  const std::string root = std::string(kStoreRoot) + "/";
  auto listed = backend.list(root);
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  std::vector<ObjectEntry> entries;
  entries.reserve(listed->size());
  for (ObjectEntry& entry : *listed) {
    // Keys outside the root or not safe are logged and left out of every figure, the total
    // included.
    if (entry.key.starts_with(root) && is_safe_key(entry.key)) {
      entries.push_back(std::move(entry));
    } else {
      utils::warn_library(utils::fill(round_text::kUsageOutOfRangeKey, root, entry.key));
    }
  }
  if (cancelled()) return std::unexpected(SyncError::local(std::string(kUsageCancelledText)));

  const SecretKey files_key = derive_subkey(sync_key, SubkeyPurpose::Files);
  std::map<std::string, std::vector<std::uint64_t>> manifest_gens;
  for (const ObjectEntry& entry : entries) {
    if (auto parsed = parse_manifest_key(entry.key)) manifest_gens[parsed->device].push_back(parsed->gen);
  }
  auto referenced = referenced_blobs(backend, files_key, manifest_gens);
  if (!referenced) return std::unexpected(referenced.error());

  StorageUsage usage;
  if (*referenced) {
    // Set to zero only when the references are known; left unset, they tell the caller that the
    // figure is unknown and not nothing.
    usage.blobs_unreferenced = 0;
    usage.resources = ResourceUsage{};
  }
  const std::string blobs = blobs_prefix();
  const std::string learn = learn_prefix();
  std::map<std::string, std::vector<ObjectEntry>> lanes;
  // Each size goes into the total and into exactly one of blobs, a lane or other, so those parts
  // add up to the total.
  for (ObjectEntry& entry : entries) {
    usage.total += entry.size;
    if (entry.key.starts_with(blobs)) {
      usage.blobs += entry.size;
      if (!*referenced) continue;
      auto refs = (*referenced)->find(entry.key);
      // No live entry in the manifests read names this blob; one named only by deleted entries
      // lands here too.
      if (refs == (*referenced)->end()) {
        *usage.blobs_unreferenced += entry.size;
      } else if (auto kind = common_kind(refs->second)) {
        add_to_kind(*usage.resources, *kind, entry.size);
      }
    } else if (auto lane = lane_of(entry.key, learn)) {
      // The entry is moved away, which is fine only because its size was already added to the
      // total.
      lanes[*lane].push_back(std::move(entry));
    } else {
      // Also takes keys under the learning prefix whose segment is not a valid device id.
      usage.other += entry.size;
    }
  }

  // The map is ordered, so devices come out ascending by id.
  for (const auto& [lane, objects] : lanes) {
    if (cancelled()) return std::unexpected(SyncError::local(std::string(kUsageCancelledText)));
    auto stats = lane_stats_objects(backend, files_key, lane, objects);
    if (!stats) return std::unexpected(stats.error());
    DeviceUsage device{.id = lane};
    // Whatever the statistics set does not name counts as learned.
    for (const ObjectEntry& object : objects)
      (stats->contains(object.key) ? device.stats : device.learned) += object.size;
    usage.devices.push_back(std::move(device));
  }
  return usage;
}

}  // namespace drel::sync
