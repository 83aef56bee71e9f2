#pragma once
// How much room the sync library takes in the remote store, and what it is made of. One
// listing of the store plus the newest manifests and learning-lane indexes attribute every
// object; no blob is downloaded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct DeviceUsage {
  std::string id;
  std::uint64_t learned = 0;  // the lane's learning data, indexes and leftovers
  std::uint64_t stats = 0;    // the lane's typing statistics
  bool operator==(const DeviceUsage&) const = default;
};

struct ResourceUsage {
  std::uint64_t themes = 0;
  std::uint64_t extensions = 0;
  std::uint64_t schemas = 0;
  bool operator==(const ResourceUsage&) const = default;
};

// Sizes in bytes, sums of the listed object sizes.
struct StorageUsage {
  std::uint64_t total = 0;
  std::uint64_t blobs = 0;
  // Blobs no live entry of any device's two newest manifests refers to; absent when a
  // manifest could not be opened.
  std::optional<std::uint64_t> blobs_unreferenced;
  std::vector<DeviceUsage> devices;  // one per learning lane, in byte order of the lane id
  std::uint64_t other = 0;
  std::optional<ResourceUsage> resources;  // absent when a manifest could not be opened
  bool operator==(const StorageUsage&) const = default;
};

enum class ResourceKind { Themes, Extensions, Schemas };

// The kind of a file key, after a leading platform folder ("desktop" or "mobile"):
// "themes" and "mobile/skins" are themes, "extensions" and "schemas" their own kinds.
std::optional<ResourceKind> resource_kind(std::string_view file_key);

inline constexpr std::string_view kUsageCancelledText = "统计已取消";

// One listing of the store root, at most two manifest gets per device and two index gets
// per lane. Listing and get failures end it with `Storage`; a stop asked for through
// `cancelled` ends it with `Local` "统计已取消".
SyncResult<StorageUsage> compute_storage_usage(StorageBackend& backend, const SecretKey& sync_key,
                                               const std::function<bool()>& cancelled);

}  // namespace drel::sync
