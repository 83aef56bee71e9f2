#include "drel-platform/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace drel::platform {

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
}

void WakePipe::signal() {
  if (!write_) return;
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else can go wrong that a retry would fix.
  while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

bool WakePipe::wait_for(std::chrono::milliseconds timeout) {
  if (!read_) {
    // Without a pipe (no descriptors left) the waiter polls instead of sleeping the whole
    // timeout, so that a wake-up is late by a millisecond at most.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(1)));
    return true;
  }
  pollfd fd{read_.get(), POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;  // the timeout, or a signal handler: the caller looks again either way
  // A short read took all there was, so the usual single wake-up costs one read.
  char drained[64];
  while (::read(read_.get(), drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
  }
  return true;
}

}  // namespace drel::platform
