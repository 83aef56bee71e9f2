/*
 * Loops over pread, which may return fewer bytes than asked, until the span is full or the file
 * ends.
 */
#include "drel-platform/read_at.h"

#include <unistd.h>

#include <cerrno>

namespace drel::platform {

SysResult<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError{errno});
    }
    // Zero means end of file, so a short count is still success.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace drel::platform
