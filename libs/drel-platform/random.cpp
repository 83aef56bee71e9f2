/*
 * Fills buffers from the kernel's generator, trying the system call first, then the device file,
 * and ending the process when both fail. fill_random draws straight from the kernel, while
 * system_random hands out a shared object that serves each thread from its own RandomPool, whose
 * refills go through DirectRandom back to fill_random.
 */
#include "drel-platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "drel-platform/random_pool.h"

namespace drel::platform {
namespace {

[[noreturn]] void panic_no_random() {
  std::fputs("系统随机数不可用\n", stderr);
  std::fflush(stderr);
  std::abort();
}

bool fill_from_getrandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may return fewer bytes than asked on large requests, so the loop goes on from
    // done.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool fill_from_urandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

class DirectRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override { fill_random(out); }
};

// One object for every thread, each thread drawing small requests from its own pool.
class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    static DirectRandom& direct = *new DirectRandom;  // never destroyed: threads may draw during exit
    thread_local RandomPool pool(direct);
    pool.fill(out);
  }
};

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // If getrandom fails partway, the second source starts again at the first byte and overwrites
  // the whole span.
  if (fill_from_getrandom(out) || fill_from_urandom(out)) return;
  panic_no_random();
}

Random& system_random() {
  static SystemRandom instance;
  return instance;
}

}  // namespace drel::platform
