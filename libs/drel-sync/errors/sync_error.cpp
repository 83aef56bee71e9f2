#include "drel-sync/errors/sync_error.h"

#include "drel-sync/errors/texts.h"
#include "drel-utils/fill.h"

namespace drel::sync {

SyncError SyncError::mass_deletion_halt(MassDeletion counts) {
  SyncError e =
      halted(utils::fill(error_text::kMassDelete, error_text::kMassDeleteHead, counts.deletions, counts.synced));
  e.mass_deletion = counts;
  return e;
}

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
