#pragma once
// What the last complete blob collection saw, kept between rounds so that a round can tell
// when another collection would find nothing to delete: the manifests it read are still the
// store's, so no blob lost its last reference since, and no blob it kept for its age has come
// of age yet. Such a round leaves the blobs unlisted. A changed manifest, the first kept blob
// coming of age, and at most a day in any case bring a complete collection back, so garbage
// (such as a blob another device stored and never referenced) is never kept for good. The
// record only ever spares a sweep: what is deleted is decided by a complete collection alone.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

// The longest a complete collection may wait for, whatever the memo says.
inline constexpr std::uint64_t kCollectionRecheck = 86400;

struct CollectionMemo {
  std::string manifests;         // manifests_fingerprint of the listing it read
  std::uint64_t at = 0;          // its now
  std::uint64_t recheck_at = 0;  // when a blob it kept for its age may be old enough

  bool operator==(const CollectionMemo&) const = default;
};

// The manifest keys of a listing of "{root}/devices/" with their sizes and times, keyed by
// the library's files subkey (another library's listing never matches).
std::string manifests_fingerprint(const SecretKey& files_key, const std::vector<ObjectEntry>& devices_listing);

// Whether a collection at `now` can be left out: the manifests listed now are those the memo's
// collection read, the clock has not gone back, and nothing it kept can be old enough yet.
bool collection_can_wait(const CollectionMemo& memo, std::string_view manifests, std::uint64_t now);

std::string collection_memo_to_text(const CollectionMemo& memo);
// None when the text is not a whole memo.
std::optional<CollectionMemo> collection_memo_from_text(std::string_view text);

// The memo in one file beside the sync state: none when there is none or it cannot be read
// (the next collection is then complete). Writes replace it atomically; errors are user texts.
std::optional<CollectionMemo> read_collection_memo(const std::filesystem::path& path,
                                                   platform::FileSystem& fs = platform::system_file_system());
std::expected<void, std::string> write_collection_memo(const std::filesystem::path& path, const CollectionMemo& memo,
                                                       platform::FileSystem& fs = platform::system_file_system());

}  // namespace drel::sync
