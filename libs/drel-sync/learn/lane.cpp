/*
 * Writes, reads and prunes the learning lanes in the store. Publishing puts the changed files
 * first, then the index that names them, and last removes old generations, so an index is not
 * stored before its objects. Objects are named from the files key and the hash of the plain
 * content, which lets equal files share one object and lets reclaiming work out from the indexes
 * which objects are still in use. Every listing is filtered by prefix and key safety before its
 * keys are used, and storage failures end the operation at once, leaving the steps already done in
 * place.
 */
#include "drel-sync/learn/lane.h"

#include <algorithm>
#include <unordered_set>

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/deflate.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/errors/learn_format_error.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/texts.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/fill.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

// A SHA-256 hash is 32 bytes, written as two hex digits each.
constexpr std::size_t kContentHashLength = 64;

SyncError local(std::string_view format, std::string_view value) {
  return SyncError::local(utils::fill(format, value));
}

// Gives the error for an invalid id and nothing for a valid one. Publishing, deleting and
// reclaiming run it before they build a key from the id.
std::optional<SyncError> check_device(std::string_view device) {
  if (is_valid_device_id(device)) return std::nullopt;
  return local(learn_text::kBadDeviceId, device);
}

// The lane's own newest index, adopted only when this installation wrote it.
SyncResult<Index> adopt_own_index(StorageBackend& backend, const SecretKey& files_key, std::string_view device,
                                  std::string_view owner_nonce, std::uint64_t top) {
  auto sealed = backend.get(learn_index_key(device, top));
  if (!sealed) return std::unexpected(SyncError::from(sealed.error()));
  // A missing index, an empty nonce, an index that does not read and one with another owner all
  // end in the same refusal below; a storage failure is reported as itself.
  if (*sealed && !owner_nonce.empty()) {
    auto index = read_learn_index(files_key, device, top, **sealed);
    if (index && index->owner == owner_nonce) return std::move(*index);
  }
  return std::unexpected(local(learn_text::kLaneOwnedElsewhere, device));
}

// modified + grace <= now, without overflow for any stored time.
bool old_enough(std::int64_t modified, std::uint64_t now) {
  constexpr auto kGrace = static_cast<std::int64_t>(kLaneObjectGraceSeconds);
  // Subtracting in unsigned arithmetic would wrap here, so the limit is computed signed: now = 100
  // gives -604700, and only times at or before that are old enough.
  if (now < kLaneObjectGraceSeconds) return modified <= static_cast<std::int64_t>(now) - kGrace;
  // A negative time is tested first, because the cast would turn it into a huge value that looks
  // recent. With now = 1000000 the limit is 395200.
  return modified < 0 || static_cast<std::uint64_t>(modified) <= now - kLaneObjectGraceSeconds;
}

}  // namespace

SyncResult<Index> publish_lane_index(StorageBackend& backend, const SecretKey& files_key, std::string_view device,
                                     std::string_view owner_nonce, const std::optional<Index>& prior_given,
                                     const std::map<std::string, utils::Bytes>& objects,
                                     const std::map<std::string, std::string>& kept) {
  if (auto bad = check_device(device)) return std::unexpected(*bad);
  // All names are checked before the store is touched, so a bad one leaves nothing half uploaded.
  for (const auto& [name, bytes] : objects) {
    if (!is_safe_key(name)) return std::unexpected(local(learn_text::kBadObjectName, name));
  }
  auto listed = list_lane_indexes(backend, lane_prefix(device));
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  std::uint64_t top = 0;
  for (const LaneIndexEntry& entry : *listed) {
    if (entry.device == device) top = std::max(top, entry.gen);
  }

  std::optional<Index> prior = prior_given;
  if (prior) {
    // The given index may be ahead of the listing: with prior 7 and a listed top of 5 the next
    // generation is 8, so a number already used is not taken again.
    top = std::max(top, prior->gen);
  } else if (top > 0) {
    auto adopted = adopt_own_index(backend, files_key, device, owner_nonce, top);
    if (!adopted) return std::unexpected(adopted.error());
    prior = std::move(*adopted);
    top = std::max(top, prior->gen);
  }
  // A prior generation that is no longer listed may have lost objects: upload everything.
  if (prior && std::none_of(listed->begin(), listed->end(),
                            [&](const LaneIndexEntry& e) { return e.device == device && e.gen == prior->gen; })) {
    prior.reset();
  }

  Index next;
  next.gen = top + 1;
  next.owner = std::string(owner_nonce);
  std::unordered_set<std::string> uploaded;
  for (const auto& [name, bytes] : objects) {
    std::string hash = utils::sha256_hex(bytes);
    // The comparison is by name: a file renamed without a change of content counts as changed and
    // is uploaded again, to the same object name.
    const bool unchanged = prior && prior->objects.contains(name) && prior->objects.at(name) == hash;
    if (!unchanged) {
      std::string stored_name = object_name(files_key, hash);
      // Two names with equal content give the same stored name, so the second one skips the upload
      // but still gets its entry in the index.
      if (uploaded.insert(stored_name).second) {
        utils::Bytes deflated = deflate_raw(bytes);
        // The stored name is bound into the seal as associated data; fetch_learn_object must pass
        // the same name or the object does not open.
        utils::Bytes sealed = seal_object(files_key, learn_object_aad(stored_name), deflated, false);
        wipe(deflated);
        // On failure no index has been written yet; objects already put stay unreferenced until
        // reclaim_lane_objects finds them old enough.
        if (auto put = backend.put(learn_object_key(device, stored_name), sealed); !put) {
          return std::unexpected(SyncError::from(put.error()));
        }
      }
    }
    next.objects[name] = std::move(hash);
  }
  // Kept files come without bytes, so they are carried over only if the prior index holds the same
  // name and hash. If the prior was dropped above, none is carried, and a name also given in
  // `objects` keeps its new hash.
  for (const auto& [name, hash] : kept) {
    if (prior && prior->objects.contains(name) && prior->objects.at(name) == hash && !next.objects.contains(name)) {
      next.objects[name] = hash;
    }
  }
  const std::string text = index_to_compact_json(next);
  // Unlike the files, the index is sealed without being deflated. Its associated data ties it to
  // this device and generation.
  utils::Bytes sealed_index = seal_object(files_key, learn_index_aad(device, next.gen), utils::as_bytes(text), false);
  if (auto put = backend.put(learn_index_key(device, next.gen), sealed_index); !put) {
    return std::unexpected(SyncError::from(put.error()));
  }
  for (const LaneIndexEntry& entry : *listed) {
    // Publishing 10 keeps 9 and removes 8 and below. This runs after the new index is stored, so
    // an error from here does not mean that publishing failed to store it.
    if (entry.device != device || entry.gen + 2 > next.gen) continue;
    if (auto removed = backend.remove(entry.key); !removed) return std::unexpected(SyncError::from(removed.error()));
  }
  return next;
}

std::expected<utils::Bytes, std::string> fetch_learn_object(const SecretKey& files_key, std::string_view object_name,
                                                            std::string_view expected_hash, utils::ByteView sealed) {
  // The steps undo publishing in reverse: open the seal, inflate, then compare the hash, which was
  // taken over the plain content.
  auto opened = open_object(files_key, learn_object_aad(object_name), sealed);
  if (!opened) return std::unexpected(log_text(opened.error()));
  auto inflated = inflate_raw(*opened, kMaxLaneFileSize);
  // Wiped before the result is looked at, so the opened bytes are cleared on the failure path too.
  wipe(*opened);
  if (!inflated) return std::unexpected(log_text(LearnFormatError::inflate()));
  if (expected_hash.size() != kContentHashLength || utils::sha256_hex(*inflated) != expected_hash) {
    wipe(*inflated);
    return std::unexpected(std::string(learn_text::kHashMismatch));
  }
  return std::move(*inflated);
}

StorageResult<std::vector<LaneIndexEntry>> list_lane_indexes(StorageBackend& backend, std::string_view prefix) {
  auto listed = backend.list(prefix);
  if (!listed) return std::unexpected(listed.error());
  std::vector<LaneIndexEntry> entries;
  for (const ObjectEntry& object : *listed) {
    if (!object.key.starts_with(prefix) || !is_safe_key(object.key)) continue;
    // Keys that do not split into a device and a generation are left out without an error.
    if (auto parsed = split_learn_key(object.key)) entries.push_back({parsed->device, parsed->gen, object.key});
  }
  return entries;
}

bool lane_index_listed(std::span<const std::string> keys, std::string_view device, std::uint64_t gen) {
  const std::string wanted = learn_index_key(device, gen);
  return std::find(keys.begin(), keys.end(), wanted) != keys.end();
}

SyncResult<std::uint64_t> delete_learn_lane(StorageBackend& backend, std::string_view device) {
  if (auto bad = check_device(device)) return std::unexpected(*bad);
  // The gate comes before the listing, so a refused store loses nothing.
  if (auto gate = check_format_levels(backend, false); !gate) return std::unexpected(gate.error());
  const std::string prefix = lane_prefix(device);
  auto listed = backend.list(prefix);
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  std::uint64_t deleted = 0;
  for (const ObjectEntry& object : *listed) {
    if (!object.key.starts_with(prefix) || !is_safe_key(object.key)) continue;
    // Stops at the first failure, with the earlier keys already gone and their count not returned;
    // a repeated call goes on with what is left.
    if (auto removed = backend.remove(object.key); !removed) return std::unexpected(SyncError::from(removed.error()));
    ++deleted;
  }
  return deleted;
}

SyncResult<std::uint64_t> reclaim_lane_objects(StorageBackend& backend, const SecretKey& files_key,
                                               std::string_view device, std::span<const Index> indexes,
                                               std::uint64_t now) {
  if (auto bad = check_device(device)) return std::unexpected(*bad);
  // Built as full keys in the same way publishing builds them. `indexes` must cover each
  // generation whose files are still needed, as an old object that none of them names is deleted.
  std::unordered_set<std::string> referenced;
  for (const Index& index : indexes) {
    for (const auto& [name, hash] : index.objects)
      referenced.insert(learn_object_key(device, object_name(files_key, hash)));
  }
  // An empty object name leaves just the part that the lane's object keys have in common.
  const std::string prefix = learn_object_key(device, "");
  auto listed = backend.list(prefix);
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  std::uint64_t deleted = 0;
  for (const ObjectEntry& object : *listed) {
    if (!object.key.starts_with(prefix) || !object.modified) continue;
    // Publishing stores objects before their index, so a fresh one may be named by no index yet;
    // the age limit keeps it from being deleted in between.
    if (!old_enough(*object.modified, now)) continue;
    if (!is_safe_key(object.key) || referenced.contains(object.key)) continue;
    if (auto removed = backend.remove(object.key); !removed) return std::unexpected(SyncError::from(removed.error()));
    ++deleted;
  }
  return deleted;
}

SyncResult<std::vector<std::string>> list_learn_keys(StorageBackend& backend) {
  const std::string prefix = learn_prefix();
  auto listed = backend.list(prefix);
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  std::vector<std::string> keys;
  keys.reserve(listed->size());
  for (ObjectEntry& object : *listed) {
    if (object.key.starts_with(prefix) && is_safe_key(object.key)) keys.push_back(std::move(object.key));
  }
  return keys;
}

std::set<std::string> learn_lanes_from_listing(std::span<const std::string> keys) {
  const std::string prefix = learn_prefix();
  std::set<std::string> lanes;
  for (const std::string& key : keys) {
    // The set folds the many keys of one lane into a single id, and keys that give no child name
    // are skipped.
    if (auto lane = child_name_under(key, prefix)) lanes.emplace(*lane);
  }
  return lanes;
}

SyncResult<std::set<std::string>> list_learn_lanes(StorageBackend& backend) {
  auto keys = list_learn_keys(backend);
  if (!keys) return std::unexpected(keys.error());
  return learn_lanes_from_listing(*keys);
}

}  // namespace drel::sync
