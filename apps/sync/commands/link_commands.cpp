/*
 * Turns a device's sync set-up into a pasted link and back. Export checks that the key and
 * credential belong to the configured storage, then encodes them without contacting it. Inspect
 * decodes a link and shows its storage masked, changing nothing. Import decodes, validates, opens
 * the storage and verifies the key there, and writes settings and secrets last, so a refused link
 * leaves the device as it was. The two that read a link share link_args, whose result wipes the
 * pasted secrets when it goes out of scope.
 */
#include "sync/commands/link_commands.h"

#include "drel-platform/secret_buffer.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/link/link_codec.h"
#include "drel-sync/link/link_text.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/commands/args.h"
#include "sync/commands/link_settings.h"
#include "sync/commands/masked_url.h"
#include "sync/commands/remote_library.h"
#include "sync/commands/texts.h"
#include "sync/identity/library_identity.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

// The trimmed passphrase; empty (no passphrase) for null, absent or blank. Whoever takes it
// wipes it on every way out.
std::expected<std::string, std::string> passphrase_arg(const Value& args) {
  const Value& value = arg_value(args, "passphrase");
  if (value.is_null()) return std::string();
  if (!value.is_string()) return fail(command_text::kPassphraseNotText);
  // Trimming covers Unicode spaces too, so a passphrase of one ideographic space counts as none.
  // Export, inspect and import all go through here and so agree on the same text.
  return std::string(utils::trim_unicode_whitespace(value.get_ref<const std::string&>()));
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "口令" is 6
// bytes, of which 2 start a character, so the result is 2.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The view points into `passphrase`, so the string must outlive it; a temporary must not be
// passed.
std::optional<std::string_view> as_view(const std::string& passphrase) {
  return passphrase.empty() ? std::nullopt : std::optional<std::string_view>(passphrase);
}

// What inspect_link shows of the storage: the address never with a user name or password.
Value masked_backend(const ipc::Backend& backend) {
  Value doc = backend_document(backend);
  // backend_document leaves out what a storage type doesn't have, so each address is masked only
  // when present; indexing without the check would add a null entry.
  if (doc.contains("url")) doc["url"] = masked_url(doc["url"].get<std::string>());
  if (doc.contains("endpoint")) doc["endpoint"] = masked_url(doc["endpoint"].get<std::string>());
  return doc;
}

// Link errors are a successful reply with a code, not a failed command, so the caller can react to
// the code, for instance by asking for a passphrase.
Value link_error_reply(sync::LinkError error) {
  Value reply = Value::object();
  reply["error_code"] = sync::link_error_code(error);
  reply["error"] = sync::user_text(error);
  return reply;
}

// The pasted text holds the credential and the key: both copies are wiped when they go.
struct LinkArgs {
  std::string link;
  std::string passphrase;  // empty: none
  // Declaring the destructor also removes the implicit move constructor: handing a LinkArgs on
  // copies its strings, and the source wipes its own when destroyed.
  ~LinkArgs() {
    platform::wipe(link);
    platform::wipe(passphrase);
  }
};

std::expected<LinkArgs, std::string> link_args(const Value& args) {
  // The link is copied only once nothing can refuse the arguments any more.
  const Value& link = arg_value(args, "link");
  if (!link.is_string()) return fail(command_text::kMissingLink);
  auto passphrase = passphrase_arg(args);
  if (!passphrase) return std::unexpected(passphrase.error());
  return LinkArgs{link.get<std::string>(), std::move(*passphrase)};
}

}  // namespace

CommandResult handle_export_link(Runner& runner, const Value& args) {
  const auto& backend = runner.settings.backend;
  if (!backend) return fail(kNoBackendText);
  if (backend->is_unknown()) return fail(kNewerBackendText);
  auto key = load_sync_key(runner.secrets);
  // Whatever the reason the key can't be loaded, the user is told that there is nothing to export.
  if (!key) return fail(command_text::kNothingToExport);
  if (!runner.secrets.password) return fail(command_text::kNoCredential);
  // The key must have been confirmed on the storage now configured; after a switch of storage the
  // old key would otherwise travel with an address it doesn't fit. The presence test comes first,
  // so an unset id never counts as a match.
  if (!runner.secrets.dek_backend_id || runner.secrets.dek_backend_id != library_id(backend)) {
    return fail(command_text::kKeyNotCheckedHere);
  }
  auto passphrase = passphrase_arg(args);
  if (!passphrase) return std::unexpected(passphrase.error());
  // Set up before the length check, so a passphrase refused as too short is wiped too.
  const platform::WipeAtExit wipe_passphrase(*passphrase);
  // An empty passphrase is allowed and gives an unsealed link; the minimum applies once one is
  // given, and counts characters, not bytes.
  if (!passphrase->empty() && count_chars(*passphrase) < command_text::kMinPassphraseChars) {
    return fail(utils::fill(command_text::kPassphraseTooShort, command_text::kMinPassphraseChars));
  }

  sync::LinkPayload payload;
  payload.backend = *backend;
  payload.skip_cert_verify = runner.settings.skip_cert_verify;
  // A vendor access token never travels: each device signs in itself.
  if (!backend->is_official()) payload.secret = runner.secrets.password;
  payload.key = sync::sync_key_to_text(*key);
  Value result = Value::object();
  result["link"] = sync::encode_link(payload, as_view(*passphrase));
  result["encrypted"] = !passphrase->empty();
  return result;
}

CommandResult handle_inspect_link(Runner& runner, const Value& args) {
  auto parsed = link_args(args);
  if (!parsed) return std::unexpected(parsed.error());
  auto found = sync::extract_link(parsed->link);
  // With no link found there is no mark to read, so this reply has no "encrypted" field, unlike
  // the one below.
  if (!found) return link_error_reply(found.error());
  // Read from the link text before decoding, so the reply can say that a link is sealed even when
  // the passphrase is missing or wrong.
  const bool encrypted = sync::has_sealed_mark(found->text());

  auto decoded = sync::decode_link(parsed->link, as_view(parsed->passphrase));
  if (!decoded) {
    Value reply = link_error_reply(decoded.error());
    reply["encrypted"] = encrypted;
    return reply;
  }

  Value reply = Value::object();
  // Settings that fail validation add an error but don't end the reply: the storage is still
  // shown, so the user sees what the link points at.
  if (auto invalid = ipc::validate_settings(settings_from_link(runner.settings, decoded->payload))) {
    reply["error_code"] = command_text::kInvalidSettingsCode;
    reply["error"] = *invalid;
  }
  reply["encrypted"] = encrypted;
  reply["backend"] = masked_backend(decoded->payload.backend);
  reply["skip_cert_verify"] = decoded->payload.skip_cert_verify;
  return reply;
}

CommandResult handle_import_link(Runner& runner, const Value& args) {
  auto parsed = link_args(args);
  if (!parsed) return std::unexpected(parsed.error());
  auto decoded = sync::decode_link(parsed->link, as_view(parsed->passphrase));
  if (!decoded) return fail(sync::user_text(decoded.error()));

  // The link's values are laid over this device's settings, so local choices such as the interval
  // and device name stay.
  ipc::SyncSettings settings = settings_from_link(runner.settings, decoded->payload);
  if (auto invalid = ipc::validate_settings(settings)) return fail(*invalid);

  std::string credential;
  // Bound to the variable while it is still empty; it wipes whatever the variable holds on each
  // return below.
  const platform::WipeAtExit wipe_credential(credential);
  // A link for a vendor account carries no token, so the credential comes from the account signed
  // in on this device, which must be the one the link names.
  if (const auto* official = settings.backend->official()) {
    auto account = check_link_account(runner, *official);
    if (!account) return std::unexpected(account.error());
    credential = std::move(*account);
  } else {
    // A link without a secret gives an empty credential, and opening or probing the storage
    // decides whether that will do.
    credential = decoded->payload.secret.value_or("");
  }

  if (!runner.backend_factory || !*runner.backend_factory) return fail(kNoBackendText);
  auto store = (*runner.backend_factory)(settings, credential);
  if (!store) return std::unexpected(store.error());
  if (auto probed = (*store)->probe(); !probed) return fail(sync::user_text(probed.error()));
  // The header is read before the key is checked, so an empty storage is reported as having no
  // library rather than as a wrong key.
  auto meta = read_remote_meta(**store);
  if (!meta) return std::unexpected(meta.error());
  if (!*meta) return fail(command_text::kNoRemoteLibrary);
  auto key = sync::verify_sync_key_text(**store, decoded->payload.key);
  if (!key) return fail(user_text(key.error()));

  // The first lasting change comes here, after the checks that can refuse the link. Settings and
  // credential are moved in, so from here on the runner's copies are the ones to read.
  if (auto written = write_link_settings(runner, std::move(settings), std::move(credential), *key); !written) {
    return std::unexpected(written.error());
  }
  utils::log_sync(std::string(command_text::kLogLinkImported));
  Value result = ok();
  result["settings"] = settings_document(runner.settings);
  return result;
}

}  // namespace drel::sync_service
