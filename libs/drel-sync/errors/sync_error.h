#pragma once
// The error of every store and engine operation. It wraps the storage and crypto errors
// unchanged; the other kinds carry a finished text or a device id, a local failure its
// retry-later kind, and the mass-deletion halt its two counts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "drel-sync/errors/crypto_error.h"
#include "drel-sync/errors/local_error.h"
#include "drel-sync/errors/storage_error.h"

namespace drel::sync {

// What the mass-deletion guard counted: the deletions the round would publish, of how many
// synced files.
struct MassDeletion {
  std::uint64_t deletions = 0;
  std::uint64_t synced = 0;

  bool operator==(const MassDeletion&) const = default;
};

struct SyncError {
  enum class Kind { Storage, Crypto, Local, NotInitialized, AlreadyInitialized, Halted, DeviceIdInUse, Message };

  Kind kind = Kind::Message;
  StorageError storage;  // Storage only
  CryptoError crypto;    // Crypto only
  std::string text;      // Local, Halted and Message: the text; DeviceIdInUse: the device id
  LocalError::Kind local_kind = LocalError::Kind::Failed;  // Local only
  std::optional<MassDeletion> mass_deletion;               // Halted by the mass-deletion guard only

  static SyncError from(StorageError e) { return {Kind::Storage, std::move(e), {}, {}}; }
  static SyncError from(CryptoError e) { return {Kind::Crypto, {}, std::move(e), {}}; }
  static SyncError local(std::string t) { return {Kind::Local, {}, {}, std::move(t)}; }
  static SyncError local(LocalError e) { return {Kind::Local, {}, {}, std::move(e.text), e.kind}; }
  static SyncError not_initialized() { return {Kind::NotInitialized, {}, {}, {}}; }
  static SyncError already_initialized() { return {Kind::AlreadyInitialized, {}, {}, {}}; }
  static SyncError halted(std::string t) { return {Kind::Halted, {}, {}, std::move(t)}; }
  // The guard's halt: its sentence names both counts, which travel beside it.
  static SyncError mass_deletion_halt(MassDeletion counts);
  static SyncError device_id_in_use(std::string id) { return {Kind::DeviceIdInUse, {}, {}, std::move(id)}; }
  static SyncError message(std::string t) { return {Kind::Message, {}, {}, std::move(t)}; }

  // A local failure a retry soon is likely to clear.
  bool retry_later() const { return kind == Kind::Local && local_kind == LocalError::Kind::RetryLater; }
  // The owner's cancel flag stopped a request or the folder writes: nothing failed.
  bool cancelled() const {
    return (kind == Kind::Storage && storage.kind == StorageError::Kind::Cancelled) ||
           (kind == Kind::Local && local_kind == LocalError::Kind::Cancelled);
  }

  bool operator==(const SyncError&) const = default;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

// The error's own display: "后端: {}", "加密: {}", "本地存储: {}", … with the wrapped
// error's display nested inside. The round keeps this as the retry state's last error.
std::string log_text(const SyncError& error);
// The finished sentence shown to the user (in the status, command replies and the log): the
// wrapped error's user text, or a sentence of its own without the kind's prefix.
std::string user_text(const SyncError& error);

}  // namespace drel::sync
