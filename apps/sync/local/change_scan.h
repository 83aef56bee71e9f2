#pragma once
// The local change scan: which user-folder files differ from what was last synced, computed
// from scratch by hashing the folder. Runs on its own thread with an owned job and reports once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drel-platform/clock.h"
#include "drel-platform/file_system.h"
#include "drel-platform/free_memory.h"
#include "drel-sync/keys/excluded_paths.h"
#include "drel-sync/manifest.h"
#include "drel-sync/shared_file_map.h"

namespace drel::sync_service {

// Carried by the runner's ScanDone event.
struct ChangeScanResult {
  // Made on the scan's thread and, declared first, ended last: the paths below fall back to that
  // thread's heap when the main thread frees them, and this gives back that heap's free top.
  platform::HeapTopReturn scan_heap = platform::HeapTopReturn::of_this_thread();
  std::uint64_t generation = 0;
  // Changed files found in the folder (listing order), then synced files that are gone (key order).
  std::vector<std::string> changed;
};

struct ChangeScanJob {
  // Delivers the result; false when nobody listens any more (the result is dropped then).
  std::function<bool(std::shared_ptr<ChangeScanResult>)> send;
  std::filesystem::path root;
  std::string group;  // the sync state's group, or its device id when the group is empty
  bool mobile = false;
  sync::ExcludedPaths excluded;
  std::uint64_t generation = 0;
  sync::SharedFileMap files;
  // Set by a newer scan: this one stops between files and sends nothing.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  platform::FileSystem* fs = &platform::system_file_system();
  // The hash cache file in the state folder; empty hashes every file.
  std::filesystem::path hash_cache = {};
  const platform::Clock* clock = &platform::system_clock();
};

// The changed paths, or none when the job was cancelled.
std::optional<std::vector<std::string>> find_local_changes(const ChangeScanJob& job);

// Body of the scan thread: find_local_changes, then send unless cancelled.
void scan_local_changes(const ChangeScanJob& job);

}  // namespace drel::sync_service
