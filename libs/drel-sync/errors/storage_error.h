#pragma once
// The failure of one storage operation. Which HTTP and transport failures become which
// kind is decided by the HTTP layer; everything above the backends passes these on unchanged.
#include <expected>
#include <string>

namespace drel::sync {

struct StorageError {
  // Cancelled: the owner's cancel flag stopped the request (sync turned off, the configuration
  // cleared, a new round asked for, the service stopping); nothing went wrong with the store.
  enum class Kind { NotFound, Auth, Transient, Fatal, Quota, Message, Cancelled };
  // The few failures that callers or the user text treat apart from the rest of their kind.
  // Only the code that makes an error sets it; the text never stands in for it.
  enum class Reason {
    None,
    LoginExpired,  // Auth: the vendor service's login ran out, and the text says so to the user
    Conflict,      // Fatal: HTTP 409, which a WebDAV server answers when a parent folder is missing
    NotAllowed,    // Fatal: HTTP 405, which a WebDAV server answers to MKCOL on an existing folder
  };

  Kind kind = Kind::Fatal;
  std::string text;      // every kind but Quota
  bool expired = false;  // Quota only: the vendor subscription ran out (store is read-only)
  Reason reason = Reason::None;

  static StorageError not_found(std::string t) { return {Kind::NotFound, std::move(t), false}; }
  static StorageError auth(std::string t) { return {Kind::Auth, std::move(t), false}; }
  static StorageError transient(std::string t) { return {Kind::Transient, std::move(t), false}; }
  static StorageError fatal(std::string t) { return {Kind::Fatal, std::move(t), false}; }
  static StorageError quota(bool expired_flag) { return {Kind::Quota, {}, expired_flag}; }
  static StorageError message(std::string t) { return {Kind::Message, std::move(t), false}; }
  // `t` names the request the flag stopped.
  static StorageError cancelled(std::string t) { return {Kind::Cancelled, std::move(t), false}; }
  // The vendor service no longer accepts the login: "登录已失效，请重新登录".
  static StorageError login_expired();

  bool is(Reason r) const { return reason == r; }

  bool operator==(const StorageError&) const = default;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// "云端空间已满", or "官方同步已到期，云端数据只读" when expired.
std::string format_quota_state(bool expired);
// The error's own display, written into logs and into other errors' texts: "not found: {}",
// "auth: {}", "transient: {}", "fatal: {}", "cancelled: {}", the quota text, or the message itself.
std::string log_text(const StorageError& error);
// The sentence shown to the user in the status, command replies and the usage report: a head
// for the kind (or for its reason) with the error's own text after it in full-width
// parentheses; an expired login shows its own sentence alone.
std::string user_text(const StorageError& error);

}  // namespace drel::sync
