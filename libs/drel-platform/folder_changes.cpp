#include "drel-platform/folder_changes.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "drel-platform/unique_fd.h"

namespace drel::platform {
namespace {

// What changes an entry of a folder or a file itself. Opening, reading and closing are left out:
// the caller's own reads must not count as changes.
constexpr std::uint32_t kFolderChangeMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                                            IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW;

// File systems whose every change passes through this kernel. Anything else (NFS, SMB, FUSE, an
// overlay whose lower layer may change beneath it) may change without an event.
bool changes_all_local(const std::filesystem::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  switch (static_cast<std::uint64_t>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      return true;
    default: return false;
  }
}

class InotifyFolderChanges final : public FolderChanges {
 public:
  bool arm(std::span<const std::filesystem::path> paths) override {
    disarm();
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return false;
    for (const auto& path : paths) {
      struct stat st {};
      // A link would be watched itself while a stat follows it.
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !changes_all_local(path)) return false;
      if (::inotify_add_watch(fd.get(), path.c_str(), kFolderChangeMask) < 0) return false;
    }
    fd_ = std::move(fd);
    return true;
  }

  bool unchanged() override {
    if (!fd_) return false;
    alignas(struct inotify_event) std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    // Any event at all, an overflow or a removed watch among them, and any failure but an empty
    // queue: the caller looks for itself.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    disarm();
    return false;
  }

  void disarm() override { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<FolderChanges> make_system_folder_changes() { return std::make_unique<InotifyFolderChanges>(); }

}  // namespace drel::platform
