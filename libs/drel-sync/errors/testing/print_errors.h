#pragma once
// How GoogleTest shows the sync library's errors in a failed assertion: by their own display
// texts rather than as raw bytes. Include it in a test that compares or prints these errors.
#include <ostream>

#include "drel-sync/errors/crypto_error.h"
#include "drel-sync/errors/learn_format_error.h"
#include "drel-sync/errors/link_error.h"
#include "drel-sync/errors/local_error.h"
#include "drel-sync/errors/login_error.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/errors/sync_error.h"

namespace drel::sync {

inline void PrintTo(const StorageError& error, std::ostream* out) { *out << log_text(error); }
inline void PrintTo(const CryptoError& error, std::ostream* out) { *out << log_text(error); }
inline void PrintTo(const SyncError& error, std::ostream* out) { *out << log_text(error); }
inline void PrintTo(const LocalError& error, std::ostream* out) {
  *out << (error.kind == LocalError::Kind::RetryLater ? "(retry later) " : "") << error.text;
}
inline void PrintTo(LinkError error, std::ostream* out) { *out << user_text(error); }
inline void PrintTo(const LearnFormatError& error, std::ostream* out) { *out << log_text(error); }
inline void PrintTo(const LoginError& error, std::ostream* out) { *out << user_text(error); }

}  // namespace drel::sync
