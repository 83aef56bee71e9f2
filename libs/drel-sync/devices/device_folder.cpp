/*
 * Decides whether a device id is already taken in the store, and deletes the objects of a device.
 * An id is free when nothing is listed under its prefix, or when the listed manifests lead back to
 * the caller's own last publication. That trace runs from the newest generation down, each
 * manifest naming the nonce of the one before it. Storage errors are returned as errors, while a
 * vanished or unreadable manifest only makes the answer "not ours".
 */
#include "drel-sync/devices/device_folder.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "drel-sync/devices/texts.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-sync/net/webdav_multistatus.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"

namespace drel::sync {
namespace {

SyncResult<void> check_id(std::string_view device) {
  if (is_valid_device_id(device)) return {};
  return std::unexpected(SyncError::local(utils::fill(device_text::kBadDeviceId, device)));
}

// Generations of the device's own manifests among the listed keys.
std::vector<std::uint64_t> manifest_generations(const std::vector<ObjectEntry>& listed, std::string_view device) {
  std::vector<std::uint64_t> gens;
  for (const ObjectEntry& object : listed) {
    auto parsed = parse_manifest_key(object.key);
    if (parsed && parsed->device == device) gens.push_back(parsed->gen);
  }
  return gens;
}

}  // namespace

SyncResult<bool> descends_from_own(StorageBackend& backend, std::string_view device,
                                   std::vector<std::uint64_t> generations, const OwnPublication& own) {
  // Newest first, without duplicates: a generation visited twice would be compared with its own
  // predecessor's nonce and break the chain.
  std::ranges::sort(generations, std::greater<>());
  generations.erase(std::unique(generations.begin(), generations.end()), generations.end());
  std::string expected_nonce;  // the "prev" of the manifest above; empty at the top
  for (std::size_t i = 0; i < generations.size(); ++i) {
    auto got = backend.get(manifest_key(device, generations[i]));
    if (!got) return std::unexpected(SyncError::from(got.error()));
    if (!*got) return false;
    auto manifest = read_manifest(own.files_key, device, generations[i], **got);
    if (!manifest) return false;
    // Links are checked by nonce and not by number, so gaps between generations are allowed.
    if (i > 0 && manifest->nonce != expected_nonce) return false;
    // A prev that matches is enough, so the own manifest may already be gone. If the last own
    // nonce is A, generation 7 (prev B) leads to 6 (nonce B, prev A), and the answer is true
    // without reading 5.
    if (manifest->nonce == own.last_nonce || manifest->prev == own.last_nonce) return true;
    if (manifest->prev.empty()) return false;
    expected_nonce = manifest->prev;
  }
  return false;
}

SyncResult<bool> device_id_in_use(StorageBackend& backend, std::string_view device) {
  return device_id_in_use(backend, device, std::nullopt);
}

SyncResult<bool> device_id_in_use(StorageBackend& backend, std::string_view device,
                                  const std::optional<OwnPublication>& own) {
  if (auto checked = check_id(device); !checked) return std::unexpected(checked.error());
  auto listed = backend.list(device_prefix(device));
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  if (listed->empty()) return false;
  // An empty last_nonce would equal the empty prev that ends a chain and so claim a foreign
  // history; it must not reach descends_from_own.
  if (!own || own->last_nonce.empty()) return true;
  std::vector<std::uint64_t> gens = manifest_generations(*listed, device);
  // Objects without any manifest leave nothing to trace, so the id counts as taken.
  if (gens.empty()) return true;
  auto ours = descends_from_own(backend, device, std::move(gens), *own);
  if (!ours) return std::unexpected(ours.error());
  return !*ours;
}

SyncResult<std::uint64_t> delete_device_objects(StorageBackend& backend, std::string_view device) {
  if (auto checked = check_id(device); !checked) return std::unexpected(checked.error());
  // Runs before anything is listed or removed, so a failed check leaves the store untouched.
  if (auto gate = check_format_levels(backend, false); !gate) return std::unexpected(gate.error());
  std::string prefix = device_prefix(device);
  auto listed = backend.list(prefix);
  if (!listed) return std::unexpected(SyncError::from(listed.error()));

  struct Manifest {
    std::uint64_t gen;
    std::string key;
  };
  std::vector<Manifest> manifests;
  std::vector<std::string> others;
  for (ObjectEntry& object : *listed) {
    // Removal uses the keys as listed, so one outside this device's prefix is logged and skipped,
    // not deleted.
    if (!object.key.starts_with(prefix) || !is_safe_key(object.key)) {
      utils::warn_library(utils::fill(device_text::kOutOfRangeKey, prefix, quoted_for_log(object.key)));
      continue;
    }
    if (auto parsed = parse_manifest_key(object.key)) {
      manifests.push_back({parsed->gen, std::move(object.key)});
    } else {
      others.push_back(std::move(object.key));
    }
  }
  // Oldest manifests first and the record last: a deletion stopped half-way leaves the
  // device's newest state behind, and repeating the deletion finishes it.
  std::ranges::sort(
      manifests, [](const Manifest& a, const Manifest& b) { return a.gen != b.gen ? a.gen < b.gen : a.key < b.key; });
  std::ranges::sort(others);
  std::vector<std::string> order;
  for (Manifest& manifest : manifests) order.push_back(std::move(manifest.key));
  for (std::string& key : others) order.push_back(std::move(key));

  std::uint64_t deleted = 0;
  for (const std::string& key : order) {
    // Stops at the first failure; earlier removals stand, and their count is not reported.
    if (auto removed = backend.remove(key); !removed) return std::unexpected(SyncError::from(removed.error()));
    ++deleted;
  }
  return deleted;
}

}  // namespace drel::sync
