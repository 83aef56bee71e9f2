#pragma once
// The one interface through which the sync library reads and writes the remote store.
// Everything above it speaks in store keys (relative to the backend's own root) and bytes.
// A backend object is built for one use (a round, a usage computation, a command) and may
// be called from several threads at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/errors/storage_error.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

struct ObjectEntry {
  std::string key;                       // relative to the backend's root
  std::uint64_t size = 0;                // 0 when the store reports no usable length
  std::optional<std::int64_t> modified;  // Unix seconds (UTC)
  bool operator==(const ObjectEntry&) const = default;
};

struct StorageQuota {
  std::uint64_t used = 0;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> total;
  bool operator==(const StorageQuota&) const = default;
};

// A transfer the round is about to make, handed to `presign` ahead of the get or put.
struct PlannedTransfer {
  enum class Kind { Get, Put };
  Kind kind = Kind::Get;
  std::string key;
  utils::ByteView bytes;  // Put only; owned by the caller for the duration of the call
};

struct AccountUsage {
  std::uint64_t used = 0;
  std::uint64_t quota = 0;
  std::string state;  // "active", "read_only", "none", or any other text, unchanged
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> purge_at;
  std::optional<std::string> manage_url;
  bool operator==(const AccountUsage&) const = default;
};

// Takes the pieces of an object as they arrive.
using ByteSink = std::function<void(utils::ByteView)>;

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Every object whose key begins with `prefix`.
  virtual StorageResult<std::vector<ObjectEntry>> list(std::string_view prefix) = 0;
  // None when the object does not exist.
  virtual StorageResult<std::optional<utils::Bytes>> get(std::string_view key) = 0;
  // get, the bytes handed to `sink` as they arrive instead of held: false when the object does
  // not exist. After a failure the sink may have had part of the object.
  virtual StorageResult<bool> get_into(std::string_view key, const ByteSink& sink);
  virtual StorageResult<void> put(std::string_view key, utils::ByteView bytes) = 0;
  // `delete` of the interface; removing a missing object succeeds.
  virtual StorageResult<void> remove(std::string_view key) = 0;
  // None when the object does not exist.
  virtual StorageResult<std::optional<ObjectEntry>> stat(std::string_view key) = 0;
  // Proves that the store can be written, read back and cleaned.
  virtual StorageResult<void> probe() = 0;

  // Optional operations with the shared default answers.
  virtual StorageResult<bool> storage_dir_exists() { return true; }
  virtual StorageResult<void> create_storage_dir() { return {}; }
  virtual StorageResult<std::optional<StorageQuota>> quota() { return std::nullopt; }
  virtual bool wants_presign() const { return false; }
  virtual StorageResult<void> presign(std::span<const PlannedTransfer>) { return {}; }
  virtual StorageResult<std::optional<AccountUsage>> account_usage() { return std::nullopt; }
  // None when the store accepted the levels, or the store's refusal text.
  virtual StorageResult<std::optional<std::string>> raise_format_level(std::uint32_t /*read*/,
                                                                       std::uint32_t /*write*/) {
    return std::nullopt;
  }
};

// The key the write-read-delete probe uses, at the backend's root (outside the store root).
inline constexpr std::string_view kProbeKey = ".drel-sync-probe";

// The probe of the WebDAV and S3 backends: put "ok", read it back, delete it.
StorageResult<void> write_read_delete_probe(StorageBackend& backend);

}  // namespace drel::sync
