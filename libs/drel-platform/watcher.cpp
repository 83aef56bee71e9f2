/*
 * Turns the kernel's inotify queue into batches of changed paths for a handler. The caller creates
 * the watcher, then places watches on the root and the folders below it, and only then does the
 * thread start, sleeping in poll until there are events to read. Each event names a watch
 * descriptor, which folders_ maps back to a path; the same pass keeps that map in step as folders
 * appear, move or vanish. folders_ has no lock, because it is filled before the thread starts and
 * touched only on that thread afterwards.
 */
#include "drel-platform/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "drel-platform/file_system.h"

namespace drel::platform {
namespace {

// Writes are seen when the file is closed (or renamed into place), so a large file written in
// many chunks gives one event, not thousands; access and open events are never asked for.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// IN_DONT_FOLLOW and IN_ONLYDIR make the kernel refuse a path that became a link or a file after
// lstat saw a folder there.
constexpr std::uint32_t kFolderMask = kEntryEvents | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

bool is_hidden(const std::string& name) { return name.starts_with('.'); }

}  // namespace

std::expected<std::unique_ptr<DirectoryWatcher>, std::string> DirectoryWatcher::create(Handler handler) {
  int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return std::unexpected(SysError{errno}.text());
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(inotify_fd);
    return std::unexpected(SysError{error}.text());
  }
  return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(inotify_fd, wake_fd, std::move(handler)));
}

DirectoryWatcher::DirectoryWatcher(int inotify_fd, int wake_fd, Handler handler)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

DirectoryWatcher::~DirectoryWatcher() {
  if (thread_.joinable()) {
    // An eventfd takes an eight-byte count; any value above zero makes it readable, which ends the
    // poll. The descriptors stay open until the join, as the thread uses them up to then.
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

std::expected<void, std::string> DirectoryWatcher::watch_recursive(const std::filesystem::path& root) {
  // The root itself may be a link to the real folder; everything below is never followed.
  int wd = ::inotify_add_watch(inotify_fd_, root.c_str(), kEntryEvents | IN_ONLYDIR);
  if (wd < 0) return std::unexpected(SysError{errno}.text());
  folders_[wd] = root;
  root_ = root;
  watch_children_of_root();
  // Started last, so the first walk cannot race with events. A root that fails returns earlier and
  // leaves no thread to join.
  thread_ = std::thread([this] { run(); });
  return {};
}

void DirectoryWatcher::watch_children_of_root() {
  std::vector<std::filesystem::path> ignored;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
    struct stat st {};
    // lstat describes a link itself, not its target, so a link to a folder fails S_ISDIR and is
    // skipped.
    if (is_hidden(it->path().filename().string()) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    // A folder watched already keeps its watch; its path is brought up to date.
    add_tree(it->path(), false, ignored);
  }
}

int DirectoryWatcher::add_tree(const std::filesystem::path& folder, bool report,
                               std::vector<std::filesystem::path>& found) {
  int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kFolderMask);
  if (wd < 0) return wd;
  folders_[wd] = folder;
  // Entries that appeared before the watch existed would otherwise go unseen.
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // Comes before the hidden check: a hidden folder is reported but not entered.
    if (report) found.push_back(it->path());
    struct stat st {};
    if (is_hidden(name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    add_tree(it->path(), report, found);
  }
  return wd;
}

void DirectoryWatcher::forget_tree(const std::filesystem::path& folder) {
  // The slash keeps siblings apart: forgetting "a/b" matches "a/b/c" but not "a/bc".
  std::string prefix = folder.string() + "/";
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second == folder || it->second.string().starts_with(prefix)) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void DirectoryWatcher::handle_buffer(const char* data, std::size_t size) {
  std::vector<std::filesystem::path> paths;
  std::set<std::filesystem::path> listed;  // one report per path per read
  bool overflow = false;
  auto add = [&](std::filesystem::path path) {
    if (listed.insert(path).second) paths.push_back(std::move(path));
  };
  for (std::size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
    inotify_event event;
    std::memcpy(&event, data + offset, sizeof event);
    // The kernel pads names with NULs up to event.len, so the length is taken from the first NUL.
    // An event without a name has len 0 and gives an empty string.
    std::string name(data + offset + sizeof event, ::strnlen(data + offset + sizeof event, event.len));
    offset += sizeof event + event.len;
    // This event belongs to no watch, so it must be caught before the lookup by descriptor.
    if (event.mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    // Sent when a watch ends, also for a deleted folder, which is why IN_DELETE has no branch
    // below. After forget_tree the entry is already gone and the erase does nothing.
    if (event.mask & IN_IGNORED) {
      folders_.erase(event.wd);
      continue;
    }
    auto folder = folders_.find(event.wd);
    if (folder == folders_.end() || name.empty()) continue;
    std::filesystem::path path = folder->second / name;
    add(path);
    if (!(event.mask & IN_ISDIR) || is_hidden(name)) continue;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      std::vector<std::filesystem::path> found;
      add_tree(path, true, found);
      for (auto& entry : found) add(std::move(entry));
    } else if (event.mask & IN_MOVED_FROM) {
      forget_tree(path);
    }
  }
  if (overflow) {
    // Watches come back before the handler hears of the loss, so changes made while it rescans are
    // queued.
    watch_children_of_root();
    handler_(WatchEvent{WatchEvent::Kind::Rescan, {}});
  }
  if (!paths.empty()) handler_(WatchEvent{WatchEvent::Kind::Changed, std::move(paths)});
}

void DirectoryWatcher::run() {
  ::pthread_setname_np(::pthread_self(), "sync-watcher");
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  std::array<pollfd, 2> fds{pollfd{inotify_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the inotify queue, so stopping does not wait for pending events to be
    // delivered.
    if (fds[1].revents != 0) return;
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buffer.data(), buffer.size());
      // The descriptor is non-blocking: an empty queue gives EAGAIN, and control returns to poll.
      if (n <= 0) break;
      handle_buffer(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

}  // namespace drel::platform
