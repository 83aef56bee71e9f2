#include "drel-sync/errors/sync_error.h"

#include "drel-sync/errors/texts.h"

namespace drel::sync {

std::string format_sync_error(const SyncError& error) {
  using namespace error_text;
  switch (error.kind) {
    case SyncError::Kind::Storage: return std::string(kStorageLogPrefix) + format_storage_error(error.storage);
    case SyncError::Kind::Crypto: return std::string(kCryptoLogPrefix) + format_crypto_error(error.crypto);
    case SyncError::Kind::Local: return std::string(kLocalLogPrefix) + error.text;
    case SyncError::Kind::NotInitialized: return std::string(kNotInitializedLog);
    case SyncError::Kind::AlreadyInitialized: return std::string(kAlreadyInitializedLog);
    case SyncError::Kind::Halted: return std::string(kHaltedLogPrefix) + error.text;
    case SyncError::Kind::DeviceIdInUse:
      return std::string(kDeviceIdInUseOpen) + error.text + std::string(kDeviceIdInUseClose);
    case SyncError::Kind::Message: return error.text;
  }
  return error.text;
}

}  // namespace drel::sync
