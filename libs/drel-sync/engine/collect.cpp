#include "drel-sync/engine/collect.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-utils/fill.h"

namespace drel::sync {
namespace {

std::uint64_t since(std::int64_t modified) { return modified < 0 ? 0 : static_cast<std::uint64_t>(modified); }

bool old_enough(std::uint64_t now, std::int64_t modified, std::uint64_t age) {
  return since(modified) <= now && now - since(modified) >= age;
}

// When a blob kept only for its age becomes old enough.
std::uint64_t comes_of_age(std::int64_t modified, std::uint64_t age) {
  return since(modified) > UINT64_MAX - age ? UINT64_MAX : since(modified) + age;
}

// A line (a version's history with its own hash last; a deletion's ends with the version it
// deleted) and the devices whose manifests hold it.
struct PublishedLine {
  History line;
  std::set<std::string> devices;
};

// Each key's distinct lines in the manifests read.
using KeyLines = std::map<std::string, std::vector<PublishedLine>>;

void note_line(KeyLines& lines, const std::string& key, const std::string& device, const Entry& entry) {
  History line = lineage_through(entry);
  if (line.empty()) return;
  std::vector<PublishedLine>& known = lines[key];
  auto same = std::ranges::find(known, line, &PublishedLine::line);
  if (same == known.end()) same = known.insert(known.end(), PublishedLine{std::move(line), {}});
  same->devices.insert(device);
}

bool held_apart(const PublishedLine& one, const PublishedLine& other) {
  return one.devices.size() > 1 || other.devices.size() > 1 || one.devices != other.devices;
}

// Two devices whose lines parted are merged from the newest version both descend from, and
// that version may be named only in their histories by now (each line moved on, or one was
// deleted). Its content stays while both lines are published: without it the merge has no
// base, and a value one side changed since looks changed on both.
void keep_merge_bases(const KeyLines& lines, const SecretKey& files_key, std::set<std::string>& referenced) {
  for (const auto& [key, known] : lines) {
    for (std::size_t i = 0; i < known.size(); ++i) {
      for (std::size_t j = i + 1; j < known.size(); ++j) {
        if (!held_apart(known[i], known[j])) continue;
        MergeBase base = find_merge_base(known[i].line, known[j].line);
        if (base.kind == MergeBase::Kind::Found) referenced.insert(blob_key(object_name(files_key, base.hash)));
      }
    }
  }
}

}  // namespace

SyncResult<std::vector<std::string>> collect_blob_garbage(StorageBackend& backend, const SecretKey& sync_key,
                                                          std::uint64_t now, std::uint64_t age,
                                                          const std::vector<std::string>& known_devices,
                                                          CollectionMemo* seen) {
  auto listed = backend.list(devices_prefix());
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  SecretKey files_key = derive_subkey(sync_key, SubkeyPurpose::Files);
  std::map<std::string, std::vector<std::uint64_t>> generations;
  for (const ObjectEntry& object : *listed) {
    if (auto parsed = parse_manifest_key(object.key)) generations[parsed->device].push_back(parsed->gen);
  }
  for (const std::string& device : known_devices) {
    if (!generations.contains(device)) {
      return std::unexpected(SyncError::message(utils::fill(round_text::kDeviceManifestNotListed, device)));
    }
  }

  std::set<std::string> referenced;
  KeyLines lines;
  for (auto& [device, gens] : generations) {
    std::ranges::sort(gens, std::greater<>());
    // Beside the two newest, a device keeps older publications only while a round of it that
    // lost its state has not been followed by one that saved it: the versions its folder
    // still descends from are named there and nowhere else, and a merge may need them as its
    // base. Those are kept as far as they can be read.
    for (std::size_t i = 0; i < gens.size(); ++i) {
      auto got = backend.get(manifest_key(device, gens[i]));
      if (!got) return std::unexpected(SyncError::from(got.error()));
      if (!*got) continue;
      auto manifest = read_manifest(files_key, device, gens[i], **got);
      if (!manifest && i >= 2) continue;
      if (!manifest) {
        return std::unexpected(SyncError::message(
            utils::fill(round_text::kManifestUnreadable, device, gens[i], log_text(manifest.error()))));
      }
      for (const auto& [key, entry] : manifest->files) {
        if (!entry.deleted) referenced.insert(blob_key(object_name(files_key, entry.hash)));
        note_line(lines, key, device, entry);
      }
    }
  }
  keep_merge_bases(lines, files_key, referenced);

  auto blobs = backend.list(blobs_prefix());
  if (!blobs) return std::unexpected(SyncError::from(blobs.error()));
  std::vector<std::string> deleted;
  std::uint64_t recheck_at = now > UINT64_MAX - kCollectionRecheck ? UINT64_MAX : now + kCollectionRecheck;
  for (const ObjectEntry& object : *blobs) {
    if (!object.modified) continue;
    if (!object.key.starts_with(blobs_prefix()) || !is_safe_key(object.key)) continue;
    if (referenced.contains(object.key)) continue;
    if (!old_enough(now, *object.modified, age)) {
      recheck_at = std::min(recheck_at, comes_of_age(*object.modified, age));
      continue;
    }
    if (auto removed = backend.remove(object.key); !removed) return std::unexpected(SyncError::from(removed.error()));
    deleted.push_back(object.key);
  }
  if (seen) *seen = {manifests_fingerprint(files_key, *listed), now, recheck_at};
  return deleted;
}

}  // namespace drel::sync
