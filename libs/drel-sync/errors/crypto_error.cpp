/*
 * Words a CryptoError twice, for logs and for the user; `user_text` has its own sentences for
 * Corrupt and Format and borrows the log text for the other kinds, so rewording one of those
 * changes both.
 */
#include "drel-sync/errors/crypto_error.h"

#include "drel-sync/errors/texts.h"

namespace drel::sync {

std::string log_text(const CryptoError& error) {
  using namespace error_text;
  switch (error.kind) {
    case CryptoError::Kind::WrongKey: return std::string(kWrongKey);
    case CryptoError::Kind::UnsupportedFormat: return std::string(kUnsupportedFormat);
    case CryptoError::Kind::Corrupt: return std::string(kCorruptLog);
    case CryptoError::Kind::Format: return std::string(kFormatLogPrefix) + error.text;
    case CryptoError::Kind::NewerVersion: return std::string(kNewerVersion);
  }
  // Reached only by a value outside the enum, as each named kind returns above.
  return std::string(kCorruptLog);
}

std::string user_text(const CryptoError& error) {
  using namespace error_text;
  switch (error.kind) {
    case CryptoError::Kind::Corrupt: return std::string(kCorruptUser);
    case CryptoError::Kind::Format: return std::string(kFormatUserOpen) + error.text + std::string(kFormatUserClose);
    default: return log_text(error);
  }
}

}  // namespace drel::sync
