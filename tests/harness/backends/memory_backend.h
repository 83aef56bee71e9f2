#pragma once
// A storage backend held in memory, for tests. It keeps every object with a modification
// time from its own settable clock, logs every operation in order, and can be told to fail
// chosen operations (a failed put may leave a cut body behind, as some WebDAV servers do), to
// hide keys from listings, to forget modification times, or to run a hook before an operation
// (to simulate another device acting at that moment). All operations are safe to call from
// several threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/net/storage_backend.h"

namespace drel::test {

enum class StorageOp { List, Get, Put, Remove, Stat, Probe, Presign, RaiseLevel };

std::string_view storage_op_name(StorageOp op);

struct LoggedOp {
  StorageOp op;
  std::string key;  // the key, or the prefix of a listing; empty for probe
  bool operator==(const LoggedOp&) const = default;
};

// What a put that fails by a fault leaves under its key: nothing; the first half of its body
// (a server that writes in place and dies); or that half followed by zeros to the full length
// (a restarted server that gives the length it was announced and serves what it has).
enum class CutBody : std::uint8_t { None, Half, HalfAtFullLength };

struct StoredObject {
  utils::Bytes bytes;
  std::optional<std::int64_t> modified;
};

class MemoryBackend : public sync::StorageBackend {
 public:
  // A failure rule: operations of kind `op` on keys starting with `key_prefix` fail with
  // `error`. `times` counts down to zero; a negative count fails forever.
  struct Fault {
    StorageOp op;
    std::string key_prefix;
    sync::StorageError error;
    int times = 1;
    CutBody left = CutBody::None;  // for puts
  };
  using Hook = std::function<void(StorageOp, std::string_view key)>;

  explicit MemoryBackend(std::int64_t now = 1'700'000'000) : now_(now) {}

  sync::StorageResult<std::vector<sync::ObjectEntry>> list(std::string_view prefix) override;
  sync::StorageResult<std::optional<utils::Bytes>> get(std::string_view key) override;
  // Logged as a get; the bytes are handed over in small pieces, as a transfer hands them.
  sync::StorageResult<bool> get_into(std::string_view key, const sync::ByteSink& sink) override;
  sync::StorageResult<void> put(std::string_view key, utils::ByteView bytes) override;
  sync::StorageResult<void> remove(std::string_view key) override;
  sync::StorageResult<std::optional<sync::ObjectEntry>> stat(std::string_view key) override;
  sync::StorageResult<void> probe() override;
  bool wants_presign() const override;
  sync::StorageResult<void> presign(std::span<const sync::PlannedTransfer> transfers) override;
  sync::StorageResult<std::optional<std::string>> raise_format_level(std::uint32_t read, std::uint32_t write) override;

  // Clock of modification times (Unix seconds).
  void set_now(std::int64_t now);
  void advance(std::int64_t seconds);
  std::int64_t now() const;

  // Fault injection.
  void add_fault(Fault fault);
  void fail_next(StorageOp op, std::string key_prefix, sync::StorageError error, int times = 1);
  void clear_faults();
  // Listings leave out keys that start with one of these prefixes (a store that lists partially).
  void hide_from_listing(std::string key_prefix);
  void show_everything_in_listings();
  // Listings and stats report no modification time.
  void set_report_modified(bool report);
  // Runs before every operation, outside the backend's lock, so it may call the backend.
  void set_hook(Hook hook);
  void set_wants_presign(bool wants);
  void set_level_refusal(std::optional<std::string> refusal);

  // Operation log.
  std::vector<LoggedOp> log() const;
  void clear_log();
  std::size_t count(StorageOp op) const;
  std::size_t count(StorageOp op, std::string_view key_prefix) const;

  // Direct access that bypasses faults and the log.
  std::map<std::string, StoredObject> objects() const;
  std::vector<std::string> keys() const;
  std::optional<utils::Bytes> peek(std::string_view key) const;
  void poke(std::string_view key, utils::ByteView bytes, std::optional<std::int64_t> modified = std::nullopt);
  void set_modified(std::string_view key, std::optional<std::int64_t> modified);
  void erase(std::string_view key);
  std::uint64_t total_bytes() const;

 private:
  // Logs the operation, runs the hook and returns the injected failure, if any.
  std::optional<sync::StorageError> enter(StorageOp op, std::string_view key);
  std::optional<Fault> enter_fault(StorageOp op, std::string_view key);
  sync::ObjectEntry entry_of(const std::string& key, const StoredObject& object) const;

  mutable std::mutex mutex_;
  std::map<std::string, StoredObject, std::less<>> objects_;
  std::vector<LoggedOp> log_;
  std::vector<Fault> faults_;
  std::vector<std::string> hidden_;
  Hook hook_;
  std::int64_t now_;
  bool report_modified_ = true;
  bool wants_presign_ = false;
  std::optional<std::string> level_refusal_;
};

}  // namespace drel::test
