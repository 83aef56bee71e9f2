#pragma once
// This device's newest manifest as the store listed it when a round last found it to be the
// publication of the saved state, or as the store showed it right after the round that put it.
// While a later listing shows the same object (same key, size and time) and the saved state
// still names it, a round has no need to fetch and open it again unless it has something to
// do: the manifest is then read before the round plans anything from it. Kept by the caller
// between rounds, in memory and in a file; it only ever spares a read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drel-platform/file_system.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/engine/round_types.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct OwnPublicationMemo {
  std::uint64_t gen = 0;
  std::string nonce;
  ObjectEntry listed;

  bool operator==(const OwnPublicationMemo&) const = default;
};

std::string own_publication_memo_to_text(const OwnPublicationMemo& memo);
// None when the text is not a whole memo.
std::optional<OwnPublicationMemo> own_publication_memo_from_text(std::string_view text);

// The memo in one file beside the sync state, so that a process started anew knows the
// publication as the last one did: none when there is none or it cannot be read. An empty memo
// removes the file; writes replace it atomically. Errors are user texts.
std::optional<OwnPublicationMemo> read_own_publication_memo(const std::filesystem::path& path,
                                                            platform::FileSystem& fs = platform::system_file_system());
std::expected<void, std::string> write_own_publication_memo(const std::filesystem::path& path,
                                                            const std::optional<OwnPublicationMemo>& memo,
                                                            platform::FileSystem& fs = platform::system_file_system());

// Fills an empty memo ahead of a round when the store's newest manifest of this device is the
// publication of `state`, as the round itself would on reading it. A process started anew
// then confirms it before its first round gathers anything: the manifest, as large as the
// folder's map, is not held beside the round's scan. Nothing is changed on any failure or
// doubt; the round reads the manifest itself, as it would have.
void confirm_own_publication(StorageBackend& backend, const SecretKey& master, const RoundState& state,
                             std::optional<OwnPublicationMemo>& memo);

}  // namespace drel::sync
