/*
 * Renders a storage error for the log and for the user by switching on its kind. The log form
 * mostly puts a short prefix before the error's text, while the user form mostly leads with a
 * sentence and moves that text into parentheses. Both take the quota wording from
 * format_quota_state, since a quota error carries a flag instead of a text.
 */
#include "drel-sync/errors/storage_error.h"

#include <string_view>

#include "drel-sync/errors/texts.h"

namespace drel::sync {
namespace {

std::string wrap(std::string_view head, const std::string& detail) {
  std::string out(head);
  out += "（";
  out += detail;
  out += "）";
  return out;
}

}  // namespace

// Built through auth() so the kind stays Auth; the added reason is what makes user_text show this
// text instead of the general authentication sentence.
StorageError StorageError::login_expired() {
  StorageError e = auth(std::string(error_text::kLoginExpired));
  e.reason = Reason::LoginExpired;
  return e;
}

std::string format_quota_state(bool expired) {
  return std::string(expired ? error_text::kQuotaExpired : error_text::kQuotaFull);
}

std::string log_text(const StorageError& error) {
  using namespace error_text;
  switch (error.kind) {
    case StorageError::Kind::NotFound: return std::string(kNotFoundLogPrefix) + error.text;
    case StorageError::Kind::Auth: return std::string(kAuthLogPrefix) + error.text;
    case StorageError::Kind::Transient: return std::string(kTransientLogPrefix) + error.text;
    case StorageError::Kind::Fatal: return std::string(kFatalLogPrefix) + error.text;
    case StorageError::Kind::Quota: return format_quota_state(error.expired);
    case StorageError::Kind::Message: return error.text;
    case StorageError::Kind::Cancelled: return std::string(kCancelledLogPrefix) + error.text;
  }
  return error.text;
}

std::string user_text(const StorageError& error) {
  using namespace error_text;
  switch (error.kind) {
    case StorageError::Kind::NotFound: return wrap(kUserNotFound, error.text);
    case StorageError::Kind::Auth:
      return error.is(StorageError::Reason::LoginExpired) ? error.text : std::string(kUserAuthFailed);
    case StorageError::Kind::Transient: return wrap(kUserTransient, error.text);
    case StorageError::Kind::Fatal:
      // The reason is tested before the general head because Conflict is still a Fatal error;
      // NotAllowed has no head of its own and takes the general one.
      if (error.is(StorageError::Reason::Conflict)) return wrap(kUserFolderMissing, error.text);
      return wrap(kUserFatal, error.text);
    case StorageError::Kind::Quota: return format_quota_state(error.expired) + std::string(kUserQuotaSuffix);
    case StorageError::Kind::Message: return error.text;
    case StorageError::Kind::Cancelled: return wrap(kUserCancelled, error.text);
  }
  return error.text;
}

}  // namespace drel::sync
