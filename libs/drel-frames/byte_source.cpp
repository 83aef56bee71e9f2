/*
 * Serves small reads from a buffer and refills it when it runs dry. The unread bytes lie between
 * begin_ and end_, and the descriptor is read only while that range is empty, so bytes reach the
 * caller in stream order.
 */
#include "drel-frames/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drel-platform/secret_buffer.h"

namespace drel::frames {

FdSource::~FdSource() { platform::wipe({reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size()}); }

std::expected<std::size_t, int> FdSource::read_fd(char* into, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd_, into, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (broken_ == BrokenInput::Ends && (errno == EPIPE || errno == EBADF)) return 0;
    return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> FdSource::read_some(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (begin_ == end_) {
    if (buffer.size() >= buffer_.size()) return read_fd(buffer.data(), buffer.size());
    auto got = read_fd(buffer_.data(), buffer_.size());
    if (!got) return got;
    begin_ = 0;
    end_ = *got;
    if (end_ == 0) return 0;
  }
  // May give less than was asked: with 3 bytes left and 4 wanted it returns 3, and the caller asks
  // again for the rest.
  const std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buffer_.data() + begin_, n);
  // A frame may carry a password or a key: what was handed on is not kept for the next read
  // to overwrite.
  platform::wipe({reinterpret_cast<std::uint8_t*>(buffer_.data() + begin_), n});
  begin_ += n;
  return n;
}

}  // namespace drel::frames
