#pragma once
// The user folder as the engine's LocalStore. Reads never follow a link below the folder and
// record what they read, so the batch apply can refuse a file the core changed since.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drel-platform/clock.h"
#include "drel-platform/file_system.h"
#include "drel-sync/engine/local_store.h"
#include "drel-sync/keys/excluded_paths.h"
#include "sync/core/core_link.h"
#include "sync/local/file_hash_cache.h"
#include "sync/local/written_hashes.h"

namespace drel::sync_service {

inline constexpr std::string_view kExtensionsFolder = "extensions";

// path -> content hash of what read_file returned, or none when it found no file.
class ReadHashes {
 public:
  void record(const std::string& path, std::optional<std::string> hash);
  // Runs `visit` with the map under the lock (the changed-since-read check reads files meanwhile).
  template <class Visit>
  auto with_locked(Visit visit) const {
    std::lock_guard lock(mutex_);
    return visit(hashes_);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::optional<std::string>> hashes_;
};

struct UserFolderStoreParts {
  std::filesystem::path root;
  sync::ExcludedPaths excluded;
  std::shared_ptr<CoreLink> core;
  std::shared_ptr<WrittenHashes> written_hashes;
  std::shared_ptr<std::atomic<bool>> cancel;
  platform::FileSystem* fs = &platform::system_file_system();
  // The hash cache file in the state folder; empty keeps hashes for this store's life only.
  std::filesystem::path hash_cache = {};
  const platform::Clock* clock = &platform::system_clock();
};

class UserFolderStore final : public sync::LocalStore {
 public:
  explicit UserFolderStore(UserFolderStoreParts parts);

  Result<sync::ScanResult> scan_files() override;
  Result<std::optional<utils::Bytes>> read_file(std::string_view path) override;
  Result<sync::ScannedFile> scan_file(std::string_view path, std::uint64_t largest) override;
  void scan_finished() override;
  Result<void> apply_writes(const std::vector<sync::FileWrite>& writes) override;
  Result<void> apply_deletes(const std::vector<std::string>& paths) override;
  Result<void> apply_batch(const std::vector<sync::FileWrite>& writes, const std::vector<std::string>& executable,
                           const std::vector<std::string>& deletes, const std::function<void()>& taken) override;
  Result<sync::FileSize> file_size(std::string_view path) override;
  Result<bool> is_executable(std::string_view path) override;
  Result<void> mark_executable(const std::vector<std::string>& paths) override;
  sync::ExcludedPaths excluded_paths() const override;

  // Conflict copies (names containing ".conflict-"), newest first, equal times by path.
  std::vector<std::string> list_conflict_copies() const;

  const std::filesystem::path& root() const { return parts_.root; }
  CoreLink& core() const { return *parts_.core; }
  WrittenHashes& written_hashes() const { return *parts_.written_hashes; }
  bool cancelled() const { return parts_.cancel->load(); }
  ReadHashes& read_hashes() { return read_hashes_; }
  // The content hash the last scan found for a path it did not record as read.
  std::optional<std::string> scanned_hash(const std::string& path) const;
  platform::FileSystem& file_system() const { return *parts_.fs; }

 private:
  UserFolderStoreParts parts_;
  ReadHashes read_hashes_;
  FileHashCache hashes_;
};

}  // namespace drel::sync_service
