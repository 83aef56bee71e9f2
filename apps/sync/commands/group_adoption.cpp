/*
 * Reads the devices' sealed manifests from the store and reshapes this device's sync state after
 * them. For a group, the manifests are merged into one entry per key, the user folder is brought
 * in line if wanted, and the state's group entries are replaced. For an identity, a new state is
 * built that continues the named device's manifest chain. Both ways check the store's format
 * levels before reading manifests, and both change the state only after the last step that can
 * fail, so an error leaves it as it was.
 */
#include "sync/commands/group_adoption.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/fill.h"
#include "drel-utils/sha256.h"
#include "sync/commands/texts.h"
#include "sync/local/state_file.h"

namespace drel::sync_service {
namespace {

using sync::SyncError;

constexpr std::string_view kGroupsPrefix = "groups/";

// Returns the filled text already wrapped as std::unexpected, so it fits a SyncResult of whatever
// value type.
template <typename... Args>
std::unexpected<SyncError> local_error(std::string_view format, const Args&... args) {
  return std::unexpected(SyncError::local(utils::fill(format, args...)));
}

// Per key the entry with the greater Lamport time; for equal times the greater device id.
bool newer(const sync::Entry& a, const sync::Entry& b) {
  // The tie-break makes the result independent of the order in which manifests are read: at equal
  // time 5, an entry of "b" beats one of "a". An entry with the same time and device is not newer,
  // so the one already held stays.
  return a.lamport != b.lamport ? a.lamport > b.lamport : a.device > b.device;
}

// The group's entries this device can hold: group keys of `space` that map to a path
// taking part in the sync.
std::map<std::string, sync::Entry> group_candidates(const std::vector<sync::Manifest>& manifests,
                                                    const sync::LocalNamespace& space) {
  // The closing slash separates ids that begin alike: `groups/home/` does not match a key below
  // `groups/home2/`.
  const std::string prefix = std::string(kGroupsPrefix) + space.group_id + "/";
  std::map<std::string, sync::Entry> candidates;
  for (const sync::Manifest& manifest : manifests) {
    for (const auto& [key, entry] : manifest.files) {
      if (!key.starts_with(prefix)) continue;
      auto path = sync::remote_to_local_path(key, space);
      // The keys were written by other devices, so each must map to a local path, be a group file
      // and take part in the sync before it is used here. adopt_group_files relies on this when it
      // maps the keys again.
      if (!path || sync::file_category(*path) != sync::FileCategory::Group || !sync::is_syncable(*path)) continue;
      auto [it, inserted] = candidates.try_emplace(key, entry);
      // Deletion entries compete like the others, so a newer deletion replaces older content and
      // the caller sees it as `deleted`.
      if (!inserted && newer(entry, it->second)) it->second = entry;
    }
  }
  return candidates;
}

// Finds the blob by the name derived from its hash, opens it and hashes the result. A storage
// error, an absent blob and a damaged one are reported separately.
sync::SyncResult<utils::Bytes> fetch_content(sync::StorageBackend& store, const sync::SecretKey& files_key,
                                             const sync::ContentHash& hash) {
  const std::string name = sync::object_name(files_key, hash);
  auto sealed = store.get(sync::blob_key(name));
  if (!sealed) return std::unexpected(SyncError::from(sealed.error()));
  if (!*sealed) return local_error(command_text::kAdoptBlobMissing, name);
  auto plain = sync::open_blob(files_key, name, **sealed);
  // Opening is not proof enough: a blob sealed with the right key and name can still hold other
  // bytes, which only the hash reveals.
  if (!plain || sync::ContentHash::of(*plain) != hash) return local_error(command_text::kAdoptBlobDamaged, name);
  return std::move(*plain);
}

}  // namespace

// Groups the listed generations by device, then tries each device's highest ones. A storage error
// ends the whole read, while a manifest that is absent or does not open only moves on to the next
// try. The ordered map is what yields device id order.
sync::SyncResult<std::vector<sync::Manifest>> read_newest_manifests(sync::StorageBackend& store,
                                                                    const sync::SecretKey& files_key) {
  auto listed = store.list(sync::devices_prefix());
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  std::map<std::string, std::vector<std::uint64_t>> generations;
  for (const sync::ObjectEntry& object : *listed) {
    if (auto parsed = sync::parse_manifest_key(object.key)) generations[parsed->device].push_back(parsed->gen);
  }
  std::vector<sync::Manifest> manifests;
  for (auto& [device, gens] : generations) {
    std::ranges::sort(gens, std::greater<>());
    // Two keys that give the same generation must count once, or both tries would go to one
    // manifest. unique drops only neighbours, so it depends on the sort above.
    gens.erase(std::unique(gens.begin(), gens.end()), gens.end());
    // With generations 5, 4 and 3 listed, 5 is tried, then 4, and 3 never is.
    for (std::size_t i = 0; i < std::min<std::size_t>(gens.size(), 2); ++i) {
      auto sealed = store.get(sync::manifest_key(device, gens[i]));
      if (!sealed) return std::unexpected(SyncError::from(sealed.error()));
      if (!*sealed) continue;
      auto manifest = sync::read_manifest(files_key, device, gens[i], **sealed);
      if (!manifest) continue;
      manifests.push_back(std::move(*manifest));
      break;
    }
  }
  return manifests;
}

// The order matters: all content is fetched before the single batch is applied, and the state
// follows last. A blob that cannot be had therefore stops the work while folder and state are both
// unchanged.
sync::SyncResult<AdoptedFiles> adopt_group_files(sync::StorageBackend& store, sync::LocalStore& local, SyncState& state,
                                                 const sync::SecretKey& key, const sync::LocalNamespace& space,
                                                 bool keep_local) {
  if (auto gate = sync::check_format_levels(store, true); !gate) return std::unexpected(gate.error());
  const sync::SecretKey files_key = sync::derive_subkey(key, sync::SubkeyPurpose::Files);
  auto manifests = read_newest_manifests(store, files_key);
  if (!manifests) return std::unexpected(manifests.error());
  const std::map<std::string, sync::Entry> candidates = group_candidates(*manifests, space);

  AdoptedFiles adopted;
  if (!keep_local) {
    std::vector<sync::FileWrite> writes;
    for (const auto& [store_key, entry] : candidates) {
      const std::string path = *sync::remote_to_local_path(store_key, space);
      auto current = local.read_file(path);
      if (!current) return std::unexpected(SyncError::local(current.error()));
      // A deletion entry for a file that is not here needs no work and is not reported.
      if (entry.deleted) {
        if (*current) adopted.deleted.push_back(path);
        continue;
      }
      // Equal content is neither fetched nor written, and it is not listed in `written`.
      if (*current && sync::ContentHash::of(**current) == entry.hash) continue;
      auto content = fetch_content(store, files_key, entry.hash);
      if (!content) return std::unexpected(content.error());
      adopted.written.push_back(path);
      writes.push_back(sync::FileWrite{path, std::move(*content)});
    }
    auto scanned = local.scan_files();
    if (!scanned) return std::unexpected(SyncError::local(scanned.error()));
    // The loop above sees only files that some manifest names. This one finds local group files
    // without a live entry, including those that were never published.
    for (const std::string& path : scanned->paths.rest()) {
      if (sync::file_category(path) != sync::FileCategory::Group) continue;
      const std::string store_key = sync::local_to_remote_key(path, space);
      // Mapping the path to its key and back limits the deletion to files the group could hold. A
      // file whose key does not lead back to a syncable path is left alone.
      auto back = sync::remote_to_local_path(store_key, space);
      if (!back || !sync::is_syncable(*back)) continue;
      auto candidate = candidates.find(store_key);
      if (candidate != candidates.end() && !candidate->second.deleted) continue;
      // A file with a deletion entry may already be listed by the first loop and must not be
      // listed twice.
      if (std::ranges::find(adopted.deleted, path) == adopted.deleted.end()) adopted.deleted.push_back(path);
    }
    if (!writes.empty() || !adopted.deleted.empty()) {
      if (auto applied = local.apply_changes(writes, {}, adopted.deleted); !applied) {
        return std::unexpected(SyncError::local(applied.error()));
      }
    }
  }

  // The prefix carries no group id, so entries of the previous group go as well, while entries
  // outside `groups/` stay.
  state.files.erase_if([](const auto& item) { return item.first.starts_with(kGroupsPrefix); });
  for (const auto& [store_key, entry] : candidates) {
    state.files[store_key] = entry;
    // The time only rises: a state at 3 that takes entries at 9 and 4 ends at 9, and a state at 20
    // stays at 20. It is thus never behind an entry adopted here.
    state.lamport = std::max(state.lamport, entry.lamport);
  }
  state.group = space.group_id;
  return adopted;
}

sync::StorageResult<bool> device_has_manifest(sync::StorageBackend& store, std::string_view device) {
  auto listed = store.list(sync::device_prefix(device));
  if (!listed) return std::unexpected(listed.error());
  // Being listed is not enough: the key has to parse as a manifest key of this very device. No
  // content is fetched, so an unreadable manifest counts too, which adopt_device_identity depends
  // on.
  return std::ranges::any_of(*listed, [&](const sync::ObjectEntry& object) {
    auto parsed = sync::parse_manifest_key(object.key);
    return parsed && parsed->device == device;
  });
}

// Collects the device's manifest and record, builds the new state aside and moves it in at the
// end. Of the old state only `id_source` is carried over.
sync::SyncResult<std::string> adopt_device_identity(sync::StorageBackend& store, SyncState& state,
                                                    const sync::SecretKey& key, std::string_view device) {
  // The id is checked before any store key is built from it.
  if (!sync::is_valid_device_id(device)) return local_error(command_text::kIdUnavailable, device);
  if (auto gate = sync::check_format_levels(store, true); !gate) return std::unexpected(gate.error());
  auto manifests = read_newest_manifests(store, sync::derive_subkey(key, sync::SubkeyPurpose::Files));
  if (!manifests) return std::unexpected(manifests.error());
  auto own = std::ranges::find(*manifests, device, &sync::Manifest::device);
  const std::optional<sync::Manifest> manifest =
      own == manifests->end() ? std::nullopt : std::optional<sync::Manifest>(*own);
  // A missing record is not fatal when a manifest is readable: only the group then falls back to
  // the device's own id.
  auto record = sync::read_device_info(store, sync::derive_subkey(key, sync::SubkeyPurpose::DeviceRecord), device);

  if (!manifest) {
    // A device that never published files may be continued with an empty history; one whose
    // manifests exist but cannot be read may not, or its chain would fork.
    if (!record) return local_error(command_text::kAdoptNoReadableManifest, device);
    auto has = device_has_manifest(store, device);
    if (!has) return std::unexpected(SyncError::from(has.error()));
    if (*has) return local_error(command_text::kAdoptNoReadableManifest, device);
  }

  SyncState fresh = new_sync_state(std::string(device), state.id_source);
  fresh.identity_confirmed = true;
  // All three values come from the same manifest, so the chain goes on from one point: after
  // generation 4 the state holds 4 and that manifest's nonce. Without a manifest they keep a new
  // state's values.
  if (manifest) {
    fresh.lamport = manifest->lamport;
    fresh.gen = manifest->gen;
    fresh.last_nonce = manifest->nonce;
  }
  // A group id from the record is used only if it meets the device id rule. Otherwise the device
  // gets a group of its own, and name and time are cleared with it so that nothing of the refused
  // group remains.
  if (record && sync::is_valid_device_id(record->group)) {
    fresh.group = record->group;
    fresh.group_name = record->group_name;
    fresh.group_name_at = record->group_name_at;
  } else {
    fresh.group = std::string(device);
    fresh.group_name.clear();
    fresh.group_name_at = 0;
  }
  // Copied before the move below, after which `fresh` must not be read.
  std::string group = fresh.group;
  state = std::move(fresh);
  return group;
}

}  // namespace drel::sync_service
