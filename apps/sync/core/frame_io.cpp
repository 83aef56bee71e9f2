/*
 * Reads and writes length-prefixed frames directly on file descriptors. Input passes through a
 * small buffer that serves the short length prefixes, while a large body goes straight into its
 * own string; the decoder then turns the body into a message. Output is built as one block, prefix
 * and body together, and written until nothing is left. The end of input between frames is a
 * normal outcome, but inside a body it is an error.
 */
#include "sync/core/frame_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drel::sync_service {
namespace {

std::string system_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace

std::string frame_too_long_text(std::size_t length) { return "帧长 " + std::to_string(length) + " 超过上限"; }

std::expected<std::size_t, std::string> FdReader::read_some(char* out, std::size_t size) {
  if (size == 0) return 0;
  // The descriptor is read only once the buffer is used up, which keeps the bytes in order when a
  // direct read follows a buffered one.
  if (begin_ == end_) {
    // Large reads bypass the buffer: a body is read straight into its own storage.
    if (size >= buffer_.size()) {
      while (true) {
        ssize_t n = ::read(fd_, out, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == EBADF) return 0;
        return std::unexpected(system_text(errno));
      }
    }
    while (true) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n >= 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == EBADF) return 0;
      return std::unexpected(system_text(errno));
    }
    if (end_ == 0) return 0;
  }
  // May give less than was asked: with 3 bytes buffered, a request for 4 returns 3 and read_full
  // comes back for the last one.
  std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(out, buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

std::expected<std::size_t, std::string> FdReader::read_full(char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = read_some(out + got, size - got);
    if (!n) return std::unexpected(n.error());
    // Running out early is not an error here; callers compare the count with what they asked for.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

RawFrame read_frame_body(FdReader& reader) {
  unsigned char prefix[4];
  auto got = reader.read_full(reinterpret_cast<char*>(prefix), sizeof prefix);
  if (!got) return FrameError{got.error()};
  if (*got < sizeof prefix) return FrameEnd{};
  // Each byte is widened before the shift, since a first byte of 0x80 or more would not fit a
  // 32-bit int. The bytes 00 40 00 00 give 4194304, the largest length accepted.
  const std::size_t length = static_cast<std::size_t>(prefix[0]) << 24 | static_cast<std::size_t>(prefix[1]) << 16 |
                             static_cast<std::size_t>(prefix[2]) << 8 | static_cast<std::size_t>(prefix[3]);
  // Checked before the string is created, otherwise a prefix of FF FF FF FF would ask for almost 4
  // GiB.
  if (length > kMaxFrameBytes) return FrameError{frame_too_long_text(length)};
  std::string body(length, '\0');
  auto body_got = reader.read_full(body.data(), length);
  if (!body_got) return FrameError{body_got.error()};
  if (*body_got < length) {
    return FrameError{"输入在帧体中途结束（已读 " + std::to_string(*body_got) + " / " + std::to_string(length) + " 字节）"};
  }
  return body;
}

DecodedFrame read_frame(FdReader& reader) {
  RawFrame raw = read_frame_body(reader);
  if (auto* end = std::get_if<FrameEnd>(&raw)) return *end;
  if (auto* error = std::get_if<FrameError>(&raw)) return std::move(*error);
  auto message = ipc::decode_to_sync(std::get<std::string>(raw));
  if (!message) return FrameError{std::move(message.error())};
  return std::move(*message);
}

std::expected<std::string, std::string> frame_bytes(std::string_view body) {
  // Also guarantees that the length fits the 32-bit prefix below.
  if (body.size() > kMaxFrameBytes) return std::unexpected(frame_too_long_text(body.size()));
  std::string out;
  out.reserve(body.size() + 4);
  const auto n = static_cast<std::uint32_t>(body.size());
  out += static_cast<char>(n >> 24 & 0xFF);
  out += static_cast<char>(n >> 16 & 0xFF);
  out += static_cast<char>(n >> 8 & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += body;
  return out;
}

// After a failure part of the bytes may already be out, so the other side can be left with a cut
// frame.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_frame(int fd, const ipc::FromSync& message) {
  // The frame is complete before the first write, so an oversized message puts nothing on the
  // link.
  auto bytes = frame_bytes(ipc::encode_from_sync(message));
  if (!bytes) return std::unexpected(bytes.error());
  return write_all(fd, *bytes);
}

}  // namespace drel::sync_service
