#pragma once
// The watcher over the user folder and its handler: file-system events become relative paths
// for the runner, minus what never takes part in the sync.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drel-platform/watcher.h"
#include "drel-sync/keys/excluded_paths.h"

namespace drel::sync_service {

// Where the handler delivers; each returns false once nobody listens (the event is dropped).
struct UserDirSink {
  std::function<bool(std::string relative_path)> changed;
  std::function<bool()> rescan;
};

// Turns watcher events into relative paths: dropped when not below the root, unsafe, never
// synced, or under one of the service's own folders. Content kinds switched off are not
// filtered here; the runner does that.
class UserDirEventHandler {
 public:
  UserDirEventHandler(std::filesystem::path root, sync::ExcludedPaths local_only, UserDirSink sink);
  void operator()(const platform::WatchEvent& event) const;

 private:
  std::filesystem::path root_;
  sync::ExcludedPaths local_only_;
  UserDirSink sink_;
};

// The folder events are made relative to: its canonical form, or the folder as given when that
// cannot be resolved. The watcher watches the same root.
std::filesystem::path watch_root_of(const std::filesystem::path& user_dir);

// Creates the watcher over `root` and everything below it. Errors: "创建文件监听失败: {}",
// "监听 {} 失败: {}" (the folder, the system's text).
std::expected<std::unique_ptr<platform::DirectoryWatcher>, std::string> start_user_dir_watcher(
    const std::filesystem::path& root, sync::ExcludedPaths local_only, UserDirSink sink);

// start_user_dir_watcher with its log lines: "已监听用户目录", or the error followed by
// "；仅靠定时同步" (no watcher then).
std::unique_ptr<platform::DirectoryWatcher> watch_user_dir_logged(const std::filesystem::path& user_dir,
                                                                  sync::ExcludedPaths local_only, UserDirSink sink);

}  // namespace drel::sync_service
