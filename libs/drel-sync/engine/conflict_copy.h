#pragma once
// Choosing a free name for a conflict copy in the user folder: the first candidate that is
// not taken this round and holds either nothing or exactly the copy's content already.
#include <set>
#include <string>
#include <string_view>

#include "drel-sync/engine/key_space.h"
#include "drel-sync/engine/local_store.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

// The file key of the copy, or `Local` with the store's text when reading a candidate fails.
// A device that is not a device id gives the format error of a manifest with such an entry.
SyncResult<std::string> conflict_copy_name(std::string_view key, const KeySpace& keys, LocalStore& store,
                                           std::string_view device, std::string_view date, utils::ByteView content,
                                           const std::set<std::string>& chosen);

}  // namespace drel::sync
