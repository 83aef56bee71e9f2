#include "drel-platform/nonblocking_write.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

struct NonblockingPipe {
  UniqueFd read, write;
  NonblockingPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
    EXPECT_TRUE(set_nonblocking(write.get()));
  }
  // A write would have to wait.
  bool full() const {
    pollfd probe{write.get(), POLLOUT, 0};
    return ::poll(&probe, 1, 0) == 0;
  }
};

// Several pipes' worth through a reader that takes a page at a time: every byte arrives in
// order, the writer told of the pieces that went out before the end, and the reader's end
// stayed blocking.
TEST(NonblockingWrite, WaitsForASlowReaderAndTellsOfEachPiece) {
  NonblockingPipe pipe;
  std::string sent;
  for (int i = 0; sent.size() < 300'000; ++i) sent += std::to_string(i) + ',';
  std::string received;
  std::thread reader([&] {
    char page[4096];
    for (ssize_t n; (n = ::read(pipe.read.get(), page, sizeof page)) != 0;) {
      if (n > 0) received.append(page, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
  });
  int pieces = 0;
  auto written = write_all_nonblocking(pipe.write.get(), utils::as_bytes(sent), [&] { ++pieces; });
  pipe.write.reset();
  reader.join();
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(received, sent);
  EXPECT_GE(pieces, 4) << "more than four pipes' worth cannot go in fewer pieces";
  EXPECT_EQ(::fcntl(pipe.read.get(), F_GETFL) & O_NONBLOCK, 0);
}

// A reader that goes away while the writer waits for room ends the wait with a failure.
TEST(NonblockingWrite, AReaderThatLeavesEndsTheWait) {
  NonblockingPipe pipe;
  std::string sent(300'000, 'x');
  SysResult<void> written;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // The failure must come back as EPIPE, not end the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    written = write_all_nonblocking(pipe.write.get(), utils::as_bytes(sent), [] {});
    done = true;
  });
  while (!pipe.full() && !done) std::this_thread::yield();
  pipe.read.reset();
  writer.join();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
}

}  // namespace
}  // namespace drel::platform
