#pragma once
// The error of every store and engine operation. It wraps the storage and crypto errors
// unchanged; the other kinds carry a finished text or a device id.
#include <expected>
#include <string>

#include "drel-sync/errors/crypto_error.h"
#include "drel-sync/errors/storage_error.h"

namespace drel::sync {

struct SyncError {
  enum class Kind { Storage, Crypto, Local, NotInitialized, AlreadyInitialized, Halted, DeviceIdInUse, Message };

  Kind kind = Kind::Message;
  StorageError storage;  // Storage only
  CryptoError crypto;    // Crypto only
  std::string text;      // Local, Halted and Message: the text; DeviceIdInUse: the device id

  static SyncError from(StorageError e) { return {Kind::Storage, std::move(e), {}, {}}; }
  static SyncError from(CryptoError e) { return {Kind::Crypto, {}, std::move(e), {}}; }
  static SyncError local(std::string t) { return {Kind::Local, {}, {}, std::move(t)}; }
  static SyncError not_initialized() { return {Kind::NotInitialized, {}, {}, {}}; }
  static SyncError already_initialized() { return {Kind::AlreadyInitialized, {}, {}, {}}; }
  static SyncError halted(std::string t) { return {Kind::Halted, {}, {}, std::move(t)}; }
  static SyncError device_id_in_use(std::string id) { return {Kind::DeviceIdInUse, {}, {}, std::move(id)}; }
  static SyncError message(std::string t) { return {Kind::Message, {}, {}, std::move(t)}; }

  bool operator==(const SyncError&) const = default;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

// The error's own display: "后端: {}", "加密: {}", "本地存储: {}", … with the wrapped
// error's display nested inside. The round keeps this as the retry state's last error.
std::string format_sync_error(const SyncError& error);

}  // namespace drel::sync
