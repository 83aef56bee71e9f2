#include "drel-sync/errors/storage_error.h"

#include "drel-sync/errors/texts.h"

namespace drel::sync {

std::string format_quota_state(bool expired) {
  return std::string(expired ? error_text::kQuotaExpired : error_text::kQuotaFull);
}

std::string format_storage_error(const StorageError& error) {
  using namespace error_text;
  switch (error.kind) {
    case StorageError::Kind::NotFound: return std::string(kNotFoundLogPrefix) + error.text;
    case StorageError::Kind::Auth: return std::string(kAuthLogPrefix) + error.text;
    case StorageError::Kind::Transient: return std::string(kTransientLogPrefix) + error.text;
    case StorageError::Kind::Fatal: return std::string(kFatalLogPrefix) + error.text;
    case StorageError::Kind::Quota: return format_quota_state(error.expired);
    case StorageError::Kind::Message: return error.text;
  }
  return error.text;
}

}  // namespace drel::sync
