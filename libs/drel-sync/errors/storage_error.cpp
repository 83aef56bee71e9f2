#include "drel-sync/errors/storage_error.h"

namespace drel::sync {

std::string format_quota_state(bool expired) {
  return expired ? "官方同步已到期，云端数据只读" : "云端空间已满";
}

std::string format_storage_error(const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::NotFound: return "not found: " + error.text;
    case StorageError::Kind::Auth: return "auth: " + error.text;
    case StorageError::Kind::Transient: return "transient: " + error.text;
    case StorageError::Kind::Fatal: return "fatal: " + error.text;
    case StorageError::Kind::Quota: return format_quota_state(error.expired);
    case StorageError::Kind::Message: return error.text;
  }
  return error.text;
}

}  // namespace drel::sync
