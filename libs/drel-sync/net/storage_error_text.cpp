#include "drel-sync/net/storage_error_text.h"

#include <string_view>

#include "drel-sync/net/official/texts.h"
#include "drel-sync/net/texts.h"

namespace drel::sync {
namespace {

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
    case StorageError::Kind::NotFound: return wrap(net_text::kUserNotFound, error.text);
    case StorageError::Kind::Auth:
      return error.text == official_text::kLoginExpired ? error.text : std::string(net_text::kUserAuthFailed);
    case StorageError::Kind::Transient: return wrap(net_text::kUserTransient, error.text);
    case StorageError::Kind::Fatal:
      // A WebDAV server answers 409 when a parent folder of the target is missing.
      if (error.text.ends_with(kConflictSuffix)) return wrap(net_text::kUserFolderMissing, error.text);
      return wrap(net_text::kUserFatal, error.text);
    case StorageError::Kind::Quota: return format_quota_state(error.expired) + std::string(net_text::kUserQuotaSuffix);
    case StorageError::Kind::Message: return error.text;
  }
  return error.text;
}

}  // namespace drel::sync
