/*
 * Manages the header object that makes a library exist and names its key check and format levels.
 * The store is reached through single gets, puts and removes, so changes that another device could
 * cross are read back or compared byte for byte. Creating and raising both end with such a check,
 * while wiping relies on order: header away first, fresh header last. The level gate runs before a
 * wipe, and the other functions report storage faults as sync errors.
 */
#include "drel-sync/remote/header.h"

#include <algorithm>

#include "drel-sync/crypto/key_text.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/net/sync_warning.h"
#include "drel-sync/remote/levels.h"
#include "drel-utils/fill.h"
#include "drel-utils/json.h"

namespace drel::sync {
namespace {

SyncError storage(StorageError error) { return SyncError::from(std::move(error)); }

// Both levels start at 1; `raise_format_levels` lifts them later.
std::string new_header(const SecretKey& key) { return meta_to_json(Meta{kStoreFormat, key_check_text(key), 1, 1}); }

// Compares raw bytes, not parsed values, so a header differing in a space alone counts as someone
// else's.
bool same_bytes(const utils::Bytes& bytes, std::string_view text) { return utils::as_text(bytes) == text; }

}  // namespace

// `got` has two layers: the outer one fails when the store does, the inner one is empty when there
// is no header.
SyncResult<Meta> read_meta(StorageBackend& backend) {
  auto got = backend.get(meta_key());
  if (!got) return std::unexpected(storage(got.error()));
  if (!*got) return std::unexpected(SyncError::not_initialized());
  auto meta = meta_from_json(utils::as_text(**got));
  if (!meta) return std::unexpected(SyncError::from(meta.error()));
  return *meta;
}

SyncResult<std::string> init_remote_store(StorageBackend& backend, const SecretKey& key) {
  auto existing = backend.get(meta_key());
  if (!existing) return std::unexpected(storage(existing.error()));
  if (*existing) return std::unexpected(SyncError::already_initialized());
  std::string header = new_header(key);
  if (auto put = backend.put(meta_key(), utils::as_bytes(header)); !put) return std::unexpected(storage(put.error()));
  // The put does not tell whether another device wrote too, so the header is read back to see
  // whose stands.
  auto back = backend.get(meta_key());
  if (!back) {
    // The put succeeded but cannot be confirmed. Left in place, the header would make the next
    // attempt fail as already initialised.
    withdraw_remote_header(backend, header);
    return std::unexpected(storage(back.error()));
  }
  // Another device created a library at the same moment and its header won.
  if (!*back || !same_bytes(**back, header)) return std::unexpected(SyncError::already_initialized());
  return header;
}

// Reads before removing, so a header another device has written since is kept. Its own faults are
// just logged, which leaves the caller free to return the error that led here.
void withdraw_remote_header(StorageBackend& backend, std::string_view written) {
  auto got = backend.get(meta_key());
  if (!got) {
    write_sync_warning(utils::fill(kWithdrawFailedWarning, log_text(got.error())));
    return;
  }
  if (!*got || !same_bytes(**got, written)) return;
  if (auto removed = backend.remove(meta_key()); !removed) {
    write_sync_warning(utils::fill(kWithdrawFailedWarning, log_text(removed.error())));
  }
}

SyncResult<void> reset_remote_store(StorageBackend& backend, const SecretKey& key) {
  // Asked as a writer, so a library that is too new to write is refused before anything is
  // deleted. A missing header passes, which lets a wipe that stopped halfway be run again.
  if (auto gate = check_format_levels(backend, false); !gate) return gate;
  std::string header = new_header(key);
  // The header goes first, so other devices stop at "not initialised" instead of syncing
  // into a half-emptied library.
  if (auto removed = backend.remove(meta_key()); !removed) return std::unexpected(storage(removed.error()));
  // The slash keeps out neighbours: without it a root "a/v1" would also match "a/v10/x".
  std::string prefix = std::string(kStoreRoot) + "/";
  auto listed = backend.list(prefix);
  if (!listed) return std::unexpected(storage(listed.error()));
  for (const ObjectEntry& object : *listed) {
    // The listing is checked again here, since a key outside the prefix, or one `is_safe_key`
    // rejects, must not be deleted.
    if (!object.key.starts_with(prefix) || !is_safe_key(object.key)) {
      write_sync_warning(utils::fill(kOutOfRangeKeyWarning, prefix, object.key));
      continue;
    }
    // A header may still be listed, for instance if another device wrote one meanwhile; the put
    // below replaces it.
    if (object.key == meta_key()) continue;
    // Stopping here leaves the library without a header, so `read_meta` reports it as not
    // initialised until a later wipe completes.
    if (auto removed = backend.remove(object.key); !removed) return std::unexpected(storage(removed.error()));
  }
  if (auto put = backend.put(meta_key(), utils::as_bytes(header)); !put) return std::unexpected(storage(put.error()));
  return {};
}

SyncResult<void> check_format_levels(StorageBackend& backend, bool receive_only) {
  auto got = backend.get(meta_key());
  if (!got) return std::unexpected(storage(got.error()));
  if (!*got) return {};
  auto meta = meta_from_json(utils::as_text(**got));
  if (!meta) return {};
  // The read level is tested first because it also stops a caller that only receives. Read 1 with
  // write 5 refuses a writer and lets a receiver through.
  if (meta->read_level >= kFirstNewerLevel)
    return std::unexpected(SyncError::message(std::string(kNewerReadLevelText)));
  if (meta->write_level >= kFirstNewerLevel && !receive_only) {
    return std::unexpected(SyncError::message(std::string(kNewerWriteLevelText)));
  }
  return {};
}

SyncResult<SecretKey> verify_sync_key_text(StorageBackend& backend, std::string_view text) {
  // The text is decoded before the store is asked, so a mistyped key is reported without any
  // request.
  auto key = sync_key_from_text(text);
  if (!key) return std::unexpected(SyncError::from(CryptoError::wrong_key()));
  auto meta = read_meta(backend);
  if (!meta) return std::unexpected(meta.error());
  if (!verify_key_check(meta->check, *key)) return std::unexpected(SyncError::from(CryptoError::wrong_key()));
  return *key;
}

SyncResult<bool> raise_format_levels(StorageBackend& backend, const SecretKey& key) {
  auto got = backend.get(meta_key());
  if (!got) return std::unexpected(storage(got.error()));
  if (!*got) return std::unexpected(SyncError::not_initialized());
  std::string original(utils::as_text(**got));
  auto meta = meta_from_json(original);
  if (!meta) return std::unexpected(SyncError::from(meta.error()));
  if (!verify_key_check(meta->check, key)) return std::unexpected(SyncError::from(CryptoError::wrong_key()));
  // Both levels must have been reached: read 1 with write 5 still goes on, and the maximum below
  // turns it into 2 and 5.
  if (meta->read_level >= kOwnFormatLevel && meta->write_level >= kOwnFormatLevel) return false;

  // Every other member, known or not, stays as it was.
  auto value = utils::json::parse_strict(original);
  if (!value || !value->is_object()) return std::unexpected(SyncError::from(CryptoError::unsupported_format()));
  (*value)["read_level"] = std::max(meta->read_level, kOwnFormatLevel);
  (*value)["write_level"] = std::max(meta->write_level, kOwnFormatLevel);
  std::string raised = value->dump(2);

  // Read once more just before the put, which would otherwise overwrite a change made since the
  // first read.
  auto again = backend.get(meta_key());
  if (!again) return std::unexpected(storage(again.error()));
  if (!*again || !same_bytes(**again, original)) {
    return std::unexpected(SyncError::local(std::string(kMetaChangedDuringRaise)));
  }
  if (auto put = backend.put(meta_key(), utils::as_bytes(raised)); !put) return std::unexpected(storage(put.error()));
  auto check = read_meta(backend);
  if (!check) return std::unexpected(check.error());
  // Accepts levels above its own and does not compare bytes, so a further raise by another device
  // in between still counts as success.
  if (!verify_key_check(check->check, key) || check->read_level < kOwnFormatLevel ||
      check->write_level < kOwnFormatLevel) {
    return std::unexpected(SyncError::local(std::string(kRaiseReadBackMismatch)));
  }
  return true;
}

}  // namespace drel::sync
