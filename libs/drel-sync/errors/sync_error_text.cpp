#include "drel-sync/errors/sync_error_text.h"

#include "drel-sync/errors/crypto_error.h"
#include "drel-sync/net/storage_error_text.h"

namespace drel::sync {

std::string sync_error_text(const SyncError& error) {
  using Kind = SyncError::Kind;
  switch (error.kind) {
    case Kind::Storage: return storage_error_message(error.storage);
    case Kind::Crypto: return crypto_error_text(error.crypto);
    case Kind::Local: return "本地文件处理失败：" + error.text;
    case Kind::NotInitialized: return "远端还没有同步库";
    case Kind::AlreadyInitialized: return "远端已有同步库，请粘贴同步密钥加入";
    case Kind::DeviceIdInUse: return format_sync_error(error);
    case Kind::Halted:
    case Kind::Message: break;
  }
  return error.text;
}

}  // namespace drel::sync
