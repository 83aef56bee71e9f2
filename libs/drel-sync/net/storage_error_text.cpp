#include "drel-sync/net/storage_error_text.h"

#include <string_view>

namespace drel::sync {
namespace {

constexpr std::string_view kSessionExpired = "登录已失效，请重新登录";
constexpr std::string_view kAuthText = "认证失败：用户名、密码或访问密钥不正确，或没有读写权限";
constexpr std::string_view kConflictSuffix = "HTTP 409";

std::string wrap(std::string_view head, const std::string& detail) {
  std::string out(head);
  out += "（";
  out += detail;
  out += "）";
  return out;
}

}  // namespace

std::string storage_error_message(const StorageError& error) {
  switch (error.kind) {
    case StorageError::Kind::NotFound:
      return wrap("找不到远端目录或对象，请检查地址与路径", error.text);
    case StorageError::Kind::Auth:
      return error.text == kSessionExpired ? error.text : std::string(kAuthText);
    case StorageError::Kind::Transient:
      return wrap("网络不可达或服务暂时不可用，稍后自动重试", error.text);
    case StorageError::Kind::Fatal:
      // A WebDAV server answers 409 when a parent folder of the target is missing.
      if (error.text.ends_with(kConflictSuffix)) return wrap("远端目录不存在或无法创建，请检查地址里的路径", error.text);
      return wrap("远端格式不认识或服务返回异常", error.text);
    case StorageError::Kind::Quota:
      return format_quota_state(error.expired) + "，扩容或续费后会自动恢复";
    case StorageError::Kind::Message:
      return error.text;
  }
  return error.text;
}

}  // namespace drel::sync
