#pragma once
// One batch of a round's file changes, applied in cooperation with the core: extensions whose
// files change are paused, core-managed data files are changed only inside edit sessions and
// only when unchanged since the engine read them, every file is replaced through a flushed
// temporary and a rename, and the core is told afterwards what to reload.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "drel-sync/engine/local_store.h"

namespace drel::sync_service {

class UserFolderStore;

inline constexpr std::string_view kCancelledText = "同步已取消";

using ApplyResult = sync::LocalResult<void>;

// Pauses the extensions whose folders the batch touches around apply_file_changes.
ApplyResult apply_with_extensions_paused(UserFolderStore& store, const std::vector<sync::FileWrite>& writes,
                                         const std::vector<std::string>& executable,
                                         const std::vector<std::string>& deletes,
                                         const std::function<void()>& taken = {});

// The file batch itself: writes in order, then deletes in order; stops at the first failure.
// `taken` is called once the folder holds the whole batch, before the core hears of it.
ApplyResult apply_file_changes(UserFolderStore& store, const std::vector<sync::FileWrite>& writes,
                               const std::vector<std::string>& executable, const std::vector<std::string>& deletes,
                               const std::function<void()>& taken = {});

// Paths among `paths` whose current content differs from what read_file recorded for them
// (paths never read are not compared).
std::vector<std::string> find_file_changed_since_read(UserFolderStore& store, const std::vector<std::string>& paths);

}  // namespace drel::sync_service
