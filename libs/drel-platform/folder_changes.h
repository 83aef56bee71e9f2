#pragma once
// Tells with one read, and no thread, whether anything happened to a few paths since they were
// armed: a check that would otherwise stat each of them. Only what the system reports for
// sure is trusted: paths on a file system whose changes may come from elsewhere (a network
// share, a user-space file system) and links are refused, and the caller looks for itself.
// Events are reported by the kernel as each changing call returns, so a read after a change
// sees it. Writes through a shared mapping are not reported: files that may be written so are
// still looked at by the caller.
#include <filesystem>
#include <memory>
#include <span>

namespace drel::platform {

class FolderChanges {
 public:
  virtual ~FolderChanges() = default;
  // Watches exactly `paths` (folders or files, not what lies below a folder's entries) from
  // now on, dropping the earlier watches. False, and nothing watched, when one of them cannot
  // be watched or is not trusted.
  virtual bool arm(std::span<const std::filesystem::path> paths) = 0;
  // Whether nothing happened to the armed paths since `arm`: no event queued, none lost, no
  // watch removed. False when nothing is armed; once false, false until armed again.
  virtual bool unchanged() = 0;
  virtual void disarm() = 0;
};

// The system's own (inotify); one that never arms where there is none.
std::unique_ptr<FolderChanges> make_system_folder_changes();

}  // namespace drel::platform
