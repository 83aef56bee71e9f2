/*
 * Turns storage settings into text ids and ties the stored secrets to them. backend_fingerprint
 * identifies the server and account, and library_id adds the S3 prefix, so two prefixes in one
 * bucket are one backend but two libraries. The password is tied to the first through backend_id,
 * the key to the second through dek_backend_id. Since saved ids are compared as text, a change of
 * format needs a matching step in upgrade_backend_ids.
 */
#include "sync/identity/library_identity.h"

#include <vector>

#include "drel-sync/crypto/key_text.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-utils/text.h"

namespace drel::sync_service {
namespace {

constexpr std::string_view kOfficialPrefix = "official\n";

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode_whitespace(text)); }

// The S3 prefix as part of a library id: white space, then "/" at both ends, removed.
std::string library_prefix(std::string_view prefix) {
  std::string_view text = utils::trim_unicode_whitespace(prefix);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Replaces `stored` by `current` when it holds `older`.
bool upgrade(std::optional<std::string>& stored, const std::string& older, const std::optional<std::string>& current) {
  // An id already in the current form returns false, so true means the value really changed.
  if (!stored || *stored != older || stored == current) return false;
  stored = current;
  return true;
}

}  // namespace

// Parts are joined by line breaks, and trailing slashes are dropped so that "U" and "U/" count as
// the same server. The password is not part of it.
std::optional<std::string> backend_fingerprint(const std::optional<ipc::Backend>& backend) {
  if (!backend) return std::nullopt;
  if (const auto* webdav = backend->webdav()) {
    return "webdav\n" + utils::trim_trailing_slashes(webdav->url) + "\n" + webdav->user;
  }
  if (const auto* s3 = backend->s3()) {
    return "s3\n" + utils::trim_trailing_slashes(s3->endpoint) + "\n" + trimmed(s3->bucket) + "\n" + s3->access_key_id;
  }
  if (const auto* official = backend->official()) return std::string(kOfficialPrefix) + official->account_id;
  return std::nullopt;
}

std::optional<std::string> library_id(const std::optional<ipc::Backend>& backend) {
  auto fingerprint = backend_fingerprint(backend);
  if (!fingerprint) return std::nullopt;
  // Added even when the prefix is empty, so an S3 library id always has one more part than its
  // fingerprint.
  if (const auto* s3 = backend->s3()) *fingerprint += "\n" + library_prefix(s3->prefix);
  return fingerprint;
}

bool backend_changed(const std::optional<ipc::Backend>& before, const std::optional<ipc::Backend>& after) {
  return backend_fingerprint(before) != backend_fingerprint(after);
}

bool is_official_fingerprint(std::string_view fingerprint) { return fingerprint.starts_with(kOfficialPrefix); }

// Joins library and key, so a change of either gives a different token.
std::optional<std::string> key_check_token(const ipc::SyncSettings& settings, const Secrets& secrets) {
  auto library = library_id(settings.backend);
  if (!library || !secrets.dek) return std::nullopt;
  auto key = sync::key_from_base64(*secrets.dek);
  if (!key) return std::nullopt;
  return *library + "\n" + sync::key_check_text(*key);
}

// Unlike key_check_token, this says why there is no key, in text for the user.
std::expected<sync::SecretKey, std::string> load_sync_key(const Secrets& secrets) {
  if (!secrets.dek) return std::unexpected(std::string(kNoSyncKeyText));
  auto key = sync::key_from_base64(*secrets.dek);
  if (!key) return std::unexpected(sync::user_text(key.error()));
  return std::move(*key);
}

bool key_confirmed(const ipc::SyncSettings& settings, const Secrets& secrets) {
  // The check for a stored id matters: without it, a missing id would equal the missing library id
  // of an unset backend.
  return secrets.dek && secrets.dek_backend_id && secrets.dek_backend_id == library_id(settings.backend);
}

bool upgrade_backend_ids(Secrets& secrets, const std::optional<ipc::Backend>& backend) {
  if (!backend) return false;
  const auto current_fingerprint = backend_fingerprint(backend);
  const auto current_library = library_id(backend);
  std::string kind, url, rest, tail;
  if (const auto* webdav = backend->webdav()) {
    kind = "webdav";
    url = trimmed(webdav->url);
    rest = "\n" + webdav->user;
  } else if (const auto* s3 = backend->s3()) {
    kind = "s3";
    url = trimmed(s3->endpoint);
    rest = "\n" + trimmed(s3->bucket) + "\n" + s3->access_key_id;
    tail = "\n" + library_prefix(s3->prefix);
  } else {
    // The other kinds have no address in their ids, so there is no older form to look for.
    return false;
  }
  // Older versions kept the address as typed, or with exactly one trailing "/".
  std::vector<std::string> forms{url};
  // Typed "U" gives the forms "U" and "U/"; typed "U/" gives just itself.
  if (std::string slashed = utils::trim_trailing_slashes(url) + "/"; slashed != url) forms.push_back(slashed);
  bool changed = false;
  for (const std::string& form : forms) {
    const std::string older_fingerprint = kind + "\n" + form + rest;
    changed |= upgrade(secrets.backend_id, older_fingerprint, current_fingerprint);
    // The tail is empty for WebDAV, where library id and fingerprint are the same.
    changed |= upgrade(secrets.dek_backend_id, older_fingerprint + tail, current_library);
  }
  return changed;
}

bool clear_credentials_on_backend_change(Secrets& secrets, const std::optional<ipc::Backend>& backend) {
  // A backend of unknown kind has no fingerprint to compare, so the password is kept.
  if ((backend && backend->is_unknown()) || !secrets.password) return false;
  // An id still in an older form counts as different, so upgrade_backend_ids has to run first or
  // the password is lost. The key is left alone either way.
  if (secrets.backend_id == backend_fingerprint(backend)) return false;
  secrets.password.reset();
  secrets.backend_id.reset();
  return true;
}

}  // namespace drel::sync_service
