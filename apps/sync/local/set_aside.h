#pragma once
// Extension files are never overwritten or deleted in place while the core may still load
// them: the batch moves the old file aside (".drel-sync.old") or instead of deleting it
// (".drel-sync.del"). These helpers find such copies and clean them up after a batch or a
// crash: a file whose replacement never arrived gets its newest copy back.
#include <filesystem>
#include <string>
#include <vector>

#include "drel-platform/file_system.h"

namespace drel::sync_service {

// Names of the ".drel-sync.old" copies of `name` in the open folder, in listing order.
std::vector<std::string> list_set_aside_copies(int dir_fd, const std::string& name);

// Cleans set-aside leftovers in `folder` and below (links are not entered). Never fails;
// copies that cannot be removed stay for the next cleaning. Logs restored files.
void restore_set_aside_files(const std::filesystem::path& folder,
                             platform::FileSystem& fs = platform::system_file_system());

}  // namespace drel::sync_service
