/*
 * Gives the user's sentence for a sync error, handing storage, crypto and device-id errors to
 * other formatters and choosing the rest here.
 */
#include "drel-sync/errors/sync_error_text.h"

#include "drel-sync/errors/crypto_error.h"
#include "drel-sync/errors/texts.h"
#include "drel-sync/net/storage_error_text.h"

namespace drel::sync {

std::string sync_error_text(const SyncError& error) {
  using Kind = SyncError::Kind;
  using namespace error_text;
  switch (error.kind) {
    case Kind::Storage: return storage_error_message(error.storage);
    case Kind::Crypto: return crypto_error_text(error.crypto);
    // Unlike user_text(SyncError), this puts no retry mark before the text, so a RetryLater
    // failure reads like an ordinary one.
    case Kind::Local: return std::string(kLocalUserPrefix) + error.text;
    case Kind::NotInitialized: return std::string(kNotInitializedUser);
    case Kind::AlreadyInitialized: return std::string(kAlreadyInitializedUser);
    case Kind::DeviceIdInUse: return format_sync_error(error);
    case Kind::Halted:
    case Kind::Message: break;
  }
  return error.text;
}

}  // namespace drel::sync
