/*
 * Sends a whole buffer through a non-blocking descriptor by taking turns: write what fits, and
 * when nothing fits, poll until there is room and try again.
 */
#include "drel-platform/nonblocking_write.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace drel::platform {
namespace {

// Until the descriptor takes bytes again or its reader is gone (the next write then fails).
SysResult<void> wait_writable(int fd) {
  pollfd polled{fd, POLLOUT, 0};
  for (;;) {
    int ready = ::poll(&polled, 1, -1);
    // poll() counts a closed descriptor as ready, so it needs its own test ahead of the general
    // one.
    if (ready > 0 && (polled.revents & POLLNVAL) != 0) return std::unexpected(SysError{EBADF});
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(SysError{errno});
  }
}

}  // namespace

SysResult<void> set_nonblocking(int fd) {
  // F_SETFL replaces all the status flags, so the present ones are read first and kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(SysError{errno});
  return {};
}

SysResult<void> write_all_nonblocking(int fd, utils::ByteView bytes, const std::function<void()>& on_progress,
                                      FileSystem& fs) {
  while (!bytes.empty()) {
    auto written = fs.write_some(fd, bytes);
    if (!written && written.error().code != EAGAIN) return std::unexpected(written.error());
    if (!written) {
      if (auto ready = wait_writable(fd); !ready) return ready;
      continue;
    }
    if (*written == 0) return std::unexpected(SysError{EIO});
    // If 65536 of 300000 bytes went out, the next round starts at the remaining 234464.
    bytes = bytes.subspan(*written);
    if (!bytes.empty()) on_progress();
  }
  return {};
}

}  // namespace drel::platform
