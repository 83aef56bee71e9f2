#include "drel-sync/errors/crypto_error.h"

namespace drel::sync {
namespace {

constexpr const char* kWrongKey = "同步密钥不对";
constexpr const char* kUnsupportedFormat = "远端同步库格式不受支持，请重置远端";
constexpr const char* kCorrupt = "对象解密失败（损坏或被调换）";
constexpr const char* kFormatPrefix = "格式错误: ";
constexpr const char* kNewerVersion = "同步数据来自更新的版本，请把岚墨输入法更新到最新版本";

constexpr const char* kUserCorrupt = "远端数据无法解密：已损坏，或同步密钥不对";
constexpr const char* kUserFormatOpen = "远端格式不认识（";
constexpr const char* kUserFormatClose = "）";

}  // namespace

std::string format_crypto_error(const CryptoError& error) {
  switch (error.kind) {
    case CryptoError::Kind::WrongKey: return kWrongKey;
    case CryptoError::Kind::UnsupportedFormat: return kUnsupportedFormat;
    case CryptoError::Kind::Corrupt: return kCorrupt;
    case CryptoError::Kind::Format: return kFormatPrefix + error.text;
    case CryptoError::Kind::NewerVersion: return kNewerVersion;
  }
  return kCorrupt;
}

std::string crypto_error_text(const CryptoError& error) {
  switch (error.kind) {
    case CryptoError::Kind::Corrupt: return kUserCorrupt;
    case CryptoError::Kind::Format: return kUserFormatOpen + error.text + kUserFormatClose;
    default: return format_crypto_error(error);
  }
}

}  // namespace drel::sync
