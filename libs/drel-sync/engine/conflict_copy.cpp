/*
 * Turns a key into numbered copy paths and tries them in order until one is usable, without
 * writing any file. The set of chosen keys is only read, so recording the returned key there is
 * left to the caller.
 */
#include "drel-sync/engine/conflict_copy.h"

#include <algorithm>

#include "drel-sync/engine/conflict_names.h"
#include "drel-sync/ids.h"
#include "drel-sync/texts.h"

namespace drel::sync {

SyncResult<std::string> conflict_copy_name(std::string_view key, const KeySpace& keys, LocalStore& store,
                                           std::string_view device, std::string_view date, utils::ByteView content,
                                           const std::set<std::string>& chosen) {
  // The device may come from a peer's entry: only an id may become part of a file name.
  if (!is_valid_device_id(device))
    return std::unexpected(SyncError::from(
        CryptoError::format(std::string(store_text::kManifestPrefix) + std::string(store_text::kBadEntryDevice))));
  std::string path = keys.display_path(key);
  for (std::uint64_t attempt = 1;; ++attempt) {
    std::string candidate = keys.key_of(conflict_candidate_path(path, device, date, attempt));
    // A name picked earlier in the round may not be in the folder yet, so reading the folder alone
    // could not show it as taken.
    if (chosen.contains(candidate)) continue;
    auto back = keys.path_of(candidate);
    if (!back) return candidate;
    auto existing = store.read_file(*back);
    if (!existing) return std::unexpected(SyncError::local(existing.error()));
    // Equal bytes reuse the name, so meeting the same conflict again adds no second copy. Other
    // bytes move on, from "-2026-01-02.txt" to "-2026-01-02-2.txt".
    if (!*existing || std::ranges::equal(**existing, content)) return candidate;
  }
}

}  // namespace drel::sync
