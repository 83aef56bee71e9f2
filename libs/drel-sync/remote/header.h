#pragma once
// Operations on a library's header "meta.json": create a library, wipe and re-create it,
// read it, check a pasted sync key against it, the format-level gate that keeps older
// versions from damaging a library a newer one has changed, and raising the levels.
#include <string>
#include <string_view>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/net/storage_backend.h"
#include "drel-sync/remote/meta.h"

namespace drel::sync {

inline constexpr std::string_view kOutOfRangeKeyWarning = "列举 {} 返回了范围外的键 {}，已跳过";
inline constexpr std::string_view kWithdrawFailedWarning = "撤回远端同步库头失败: {}";
inline constexpr std::string_view kMetaChangedDuringRaise = "远端 meta 在升级期间被改动，稍后再试";
inline constexpr std::string_view kRaiseReadBackMismatch = "升级远端格式级别后回读不一致";

// Absent header: NotInitialized; unparsable: Crypto UnsupportedFormat.
SyncResult<Meta> read_meta(StorageBackend& backend);

// Creates a new library for the key and returns the header text it wrote. When the header
// cannot be confirmed afterwards, a header this call wrote is taken back again.
SyncResult<std::string> init_remote_store(StorageBackend& backend, const SecretKey& key);
// Takes back a header written by `init_remote_store` when a later step of creating the
// library fails: deleted only while the store still holds exactly those bytes. Failures
// are logged, never returned.
void withdraw_remote_header(StorageBackend& backend, std::string_view written);

// Deletes the header, then every object of the library, then writes a fresh header.
SyncResult<void> reset_remote_store(StorageBackend& backend, const SecretKey& key);

// Refuses (Message) a library whose levels this version cannot read, or write unless the
// caller only receives. A missing or unparsable header passes.
SyncResult<void> check_format_levels(StorageBackend& backend, bool receive_only);

// The key a pasted sync key text stands for, when it is the library's key.
SyncResult<SecretKey> verify_sync_key_text(StorageBackend& backend, std::string_view text);

// Raises both levels to 2; true when this call raised them, false when both already were.
SyncResult<bool> raise_format_levels(StorageBackend& backend, const SecretKey& key);

}  // namespace drel::sync
