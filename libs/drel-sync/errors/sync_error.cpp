#include "drel-sync/errors/sync_error.h"

namespace drel::sync {
namespace {

constexpr const char* kStoragePrefix = "后端: ";
constexpr const char* kCryptoPrefix = "加密: ";
constexpr const char* kLocalPrefix = "本地存储: ";
constexpr const char* kNotInitialized = "远端未初始化";
constexpr const char* kAlreadyInitialized = "远端已初始化";
constexpr const char* kHaltedPrefix = "同步已停止，等待用户处理: ";
constexpr const char* kInUseOpen = "另一台设备在使用相同设备号（";
constexpr const char* kInUseClose = "），请给本机改号";

}  // namespace

std::string format_sync_error(const SyncError& error) {
  switch (error.kind) {
    case SyncError::Kind::Storage: return kStoragePrefix + format_storage_error(error.storage);
    case SyncError::Kind::Crypto: return kCryptoPrefix + format_crypto_error(error.crypto);
    case SyncError::Kind::Local: return kLocalPrefix + error.text;
    case SyncError::Kind::NotInitialized: return kNotInitialized;
    case SyncError::Kind::AlreadyInitialized: return kAlreadyInitialized;
    case SyncError::Kind::Halted: return kHaltedPrefix + error.text;
    case SyncError::Kind::DeviceIdInUse: return kInUseOpen + error.text + kInUseClose;
    case SyncError::Kind::Message: return error.text;
  }
  return error.text;
}

}  // namespace drel::sync
