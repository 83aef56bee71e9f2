#pragma once
// A device's learning lane in the store: numbered, sealed index generations naming
// content-addressed, deflated and sealed lane files. Only the installation that owns a lane
// writes it; every device of the library reads it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/lane_index.h"
#include "drel-sync/net/storage_backend.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

// An object unreferenced for this long (by its stored modification time) may be reclaimed.
inline constexpr std::uint64_t kLaneObjectGraceSeconds = 604800;
// Inflating a fetched lane file stops here: a hostile object cannot exhaust memory.
inline constexpr std::size_t kMaxLaneFileSize = 268435456;

struct LaneIndexEntry {
  std::string device;
  std::uint64_t gen = 0;
  std::string key;  // the full key as listed
  bool operator==(const LaneIndexEntry&) const = default;
};

// Publishes generation top + 1 of the device's lane: uploads the files whose hash the prior
// index does not already hold (each content once), then the index, then deletes generations
// two or more below it. Without a prior index a lane that has one continues only for the
// installation whose owner nonce wrote its newest index.
SyncResult<Index> publish_lane_index(StorageBackend& backend, const SecretKey& files_key, std::string_view device,
                                     std::string_view owner_nonce, const std::optional<Index>& prior,
                                     const std::map<std::string, utils::Bytes>& objects,
                                     const std::map<std::string, std::string>& kept);

// Opens, inflates (at most kMaxLaneFileSize) and checks one fetched lane object.
std::expected<utils::Bytes, std::string> fetch_learn_object(const SecretKey& files_key, std::string_view object_name,
                                                            std::string_view expected_hash, utils::ByteView sealed);

// The index keys below `prefix`, in listing order; unsafe and malformed keys are skipped.
StorageResult<std::vector<LaneIndexEntry>> list_lane_indexes(StorageBackend& backend, std::string_view prefix);

bool lane_index_listed(std::span<const std::string> keys, std::string_view device, std::uint64_t gen);

// Deletes every key of the device's lane (after the format-level gate); the number deleted.
SyncResult<std::uint64_t> delete_learn_lane(StorageBackend& backend, std::string_view device);

// Deletes the lane's objects that none of `indexes` names and that are at least seven days
// old by their stored time; objects without a time stay.
SyncResult<std::uint64_t> reclaim_lane_objects(StorageBackend& backend, const SecretKey& files_key,
                                               std::string_view device, std::span<const Index> indexes,
                                               std::uint64_t now);

// The safe keys below "{root}/learn/", in listing order.
SyncResult<std::vector<std::string>> list_learn_keys(StorageBackend& backend);
// The valid device ids that have a key below "{root}/learn/{id}/".
std::set<std::string> learn_lanes_from_listing(std::span<const std::string> keys);
SyncResult<std::set<std::string>> list_learn_lanes(StorageBackend& backend);

}  // namespace drel::sync
