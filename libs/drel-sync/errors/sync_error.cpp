/*
 * Renders a sync error for the log and for the user, and builds the mass-deletion halt. Storage
 * and crypto errors go on to their own overloads of the same function, so the log form nests: a
 * NotFound storage error with the text "a" reads "后端: not found: a". The user form adds no outer
 * prefix to them.
 */
#include "drel-sync/errors/sync_error.h"

#include "drel-sync/errors/texts.h"
#include "drel-utils/fill.h"

namespace drel::sync {
namespace {

// A local failure's text as shown, marked when a retry soon is likely to pass.
std::string shown_local_text(const SyncError& error) {
  if (!error.retry_later()) return error.text;
  return std::string(error_text::kRetryLaterMark) + error.text;
}

}  // namespace

SyncError SyncError::mass_deletion_halt(MassDeletion counts) {
  // The arguments follow the template's three placeholders: head, deletions, synced. The counts
  // are also stored as numbers, so a caller need not parse them out of the sentence.
  SyncError e =
      halted(utils::fill(error_text::kMassDelete, error_text::kMassDeleteHead, counts.deletions, counts.synced));
  e.mass_deletion = counts;
  return e;
}

std::string log_text(const SyncError& error) {
  using namespace error_text;
  switch (error.kind) {
    case SyncError::Kind::Storage: return std::string(kStorageLogPrefix) + log_text(error.storage);
    case SyncError::Kind::Crypto: return std::string(kCryptoLogPrefix) + log_text(error.crypto);
    case SyncError::Kind::Local: return std::string(kLocalLogPrefix) + shown_local_text(error);
    case SyncError::Kind::NotInitialized: return std::string(kNotInitializedLog);
    case SyncError::Kind::AlreadyInitialized: return std::string(kAlreadyInitializedLog);
    case SyncError::Kind::Halted: return std::string(kHaltedLogPrefix) + error.text;
    case SyncError::Kind::DeviceIdInUse:
      return std::string(kDeviceIdInUseOpen) + error.text + std::string(kDeviceIdInUseClose);
    case SyncError::Kind::Message: return error.text;
  }
  return error.text;
}

std::string user_text(const SyncError& error) {
  using Kind = SyncError::Kind;
  using namespace error_text;
  switch (error.kind) {
    case Kind::Storage: return user_text(error.storage);
    case Kind::Crypto: return user_text(error.crypto);
    case Kind::Local: return std::string(kLocalUserPrefix) + shown_local_text(error);
    case Kind::NotInitialized: return std::string(kNotInitializedUser);
    case Kind::AlreadyInitialized: return std::string(kAlreadyInitializedUser);
    // The log form is already a finished sentence around the device id, so both forms share it.
    case Kind::DeviceIdInUse: return log_text(error);
    case Kind::Halted:
    case Kind::Message: break;
  }
  return error.text;
}

}  // namespace drel::sync
