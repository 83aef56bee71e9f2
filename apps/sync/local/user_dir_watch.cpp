/*
 * Feeds directory-watcher events to a sink as paths relative to the user folder. The start
 * function moves the excluded paths and the sink into a handler, hands that to a new watcher and
 * then watches the root. The logged variant resolves the folder first and turns a failure into a
 * log line and a null pointer. Handler and watcher must get the same root, because event paths are
 * made relative to it.
 */
#include "sync/local/user_dir_watch.h"

#include "drel-sync/keys/file_categories.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/local/relative_path.h"
#include "sync/local/texts.h"

namespace drel::sync_service {

UserDirEventHandler::UserDirEventHandler(std::filesystem::path root, sync::ExcludedPaths local_only, UserDirSink sink)
    : root_(std::move(root)), local_only_(std::move(local_only)), sink_(std::move(sink)) {}

void UserDirEventHandler::operator()(const platform::WatchEvent& event) const {
  // A rescan concerns the whole folder, so it is passed on without looking at the event's paths.
  if (event.kind == platform::WatchEvent::Kind::Rescan) {
    (void)sink_.rescan();
    return;
  }
  for (const auto& path : event.paths) {
    auto relative = user_relative_path(root_, path);
    // The empty check comes first because the others read the value. A refused path skips only
    // itself; the rest of the event is still delivered.
    if (!relative || !is_safe_relative_path(*relative) || !sync::is_syncable(*relative) ||
        local_only_.covers(*relative)) {
      continue;
    }
    (void)sink_.changed(std::move(*relative));
  }
}

std::filesystem::path watch_root_of(const std::filesystem::path& user_dir) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(user_dir, error);
  // The error-code form does not throw, so a missing folder comes back as given and the failure
  // shows up when the watch starts.
  return error ? user_dir : canonical;
}

std::expected<std::unique_ptr<platform::DirectoryWatcher>, std::string> start_user_dir_watcher(
    const std::filesystem::path& root, sync::ExcludedPaths local_only, UserDirSink sink) {
  UserDirEventHandler handler(root, std::move(local_only), std::move(sink));
  auto watcher = platform::DirectoryWatcher::create(std::move(handler));
  if (!watcher) return std::unexpected(utils::fill(local_text::kWatcherFailed, watcher.error()));
  // The handler is already in place when watching begins, so the first event has a receiver.
  if (auto watching = (*watcher)->watch_recursive(root); !watching) {
    return std::unexpected(utils::fill(local_text::kWatchFailed, utils::display_path(root), watching.error()));
  }
  return std::move(*watcher);
}

std::unique_ptr<platform::DirectoryWatcher> watch_user_dir_logged(const std::filesystem::path& user_dir,
                                                                  sync::ExcludedPaths local_only, UserDirSink sink) {
  auto watcher = start_user_dir_watcher(watch_root_of(user_dir), std::move(local_only), std::move(sink));
  if (!watcher) {
    utils::log_sync(utils::fill(local_text::kLogWatcherFallback, watcher.error()));
    return nullptr;
  }
  utils::log_sync(local_text::kLogWatching);
  return std::move(*watcher);
}

}  // namespace drel::sync_service
