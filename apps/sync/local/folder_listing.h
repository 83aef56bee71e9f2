#pragma once
// Recursive listing of the user folder. Names beginning with "." are skipped at every depth,
// links are never followed, and what could not be seen is reported as blind paths so that a
// round never mistakes an unreadable folder for deleted files.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "drel-platform/file_stamp.h"
#include "drel-platform/file_system.h"
#include "drel-sync/engine/local_store.h"

namespace drel::sync_service {

struct FolderListing {
  std::vector<std::string> files;           // relative paths in file-system order (depth first, pre-order)
  std::vector<sync::BlindPath> blind;       // unreadable folders ("" is the folder itself) and skipped links
  std::vector<platform::FileStamp> stamps;  // with Stamps::Take, one per file in the same order
};

enum class Stamps { Skip, Take };

// Lists every regular file below `folder`. Skipped without a trace: dot-names, names that are
// not valid UTF-8 or would make an unsafe relative path, and entries that are neither files,
// folders nor links (pipes, sockets, devices). A folder that does not exist lists nothing.
// Taking stamps costs one stat per file; a file that vanishes before it is listed then.
FolderListing list_files_recursive(const std::filesystem::path& folder,
                                   platform::FileSystem& fs = platform::system_file_system(),
                                   Stamps stamps = Stamps::Skip);

// The same listing, each file's stamp handed to `keep` as the file is found instead of stored:
// only the files it keeps are listed, and a large folder's stamps are never held at once.
using KeepFile = std::function<bool(const std::string& path, const platform::FileStamp& stamp)>;
FolderListing list_files_recursive(const std::filesystem::path& folder, platform::FileSystem& fs, const KeepFile& keep);

// Only the files whose path `keep` picks, without a stat for each: a search for a few names
// in a large folder holds those few, not the whole folder's paths.
using KeepPath = std::function<bool(const std::string& path)>;
FolderListing list_files_where(const std::filesystem::path& folder, platform::FileSystem& fs, const KeepPath& keep);

}  // namespace drel::sync_service
