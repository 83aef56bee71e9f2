/*
 * Turns a byte stream into whole bodies and back, each behind a 4-byte length. Reading fills the
 * prefix, checks the length against the limit, then fills the body; a failure past the prefix
 * leaves the source in the middle of a frame. Both ways of writing check the limit and set the
 * prefix before the first byte goes out.
 */
#include "drel-frames/frames.h"

#include <cstdint>

#include "drel-platform/file_system.h"
#include "drel-platform/secret_buffer.h"
#include "drel-utils/bytes.h"

namespace drel::frames {
namespace {

// Fills the whole buffer; how many bytes came before the end of the stream, or the errno.
std::expected<std::size_t, int> fill(ByteSource& source, std::span<char> buffer) {
  std::size_t have = 0;
  // A short read only means asking again for the rest; an empty buffer, as for a zero-length body,
  // gives 0 without touching the source.
  while (have < buffer.size()) {
    auto got = source.read_some(buffer.subspan(have));
    if (!got) return got;
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

FrameError too_long(std::size_t length) { return {.kind = FrameError::Kind::TooLong, .length = length}; }

// The prefix holds 32 bits whatever the caller's limit.
bool fits(std::size_t length, std::size_t max_body) { return length <= max_body && length <= UINT32_MAX; }

// Highest byte first, the order read_frame shifts back together: 300 becomes 0, 0, 1, 44. The cast
// drops higher bits, so callers check fits first.
void put_length(char* prefix, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  prefix[0] = static_cast<char>(n >> 24 & 0xFF);
  prefix[1] = static_cast<char>(n >> 16 & 0xFF);
  prefix[2] = static_cast<char>(n >> 8 & 0xFF);
  prefix[3] = static_cast<char>(n & 0xFF);
}

std::expected<void, FrameError> write_bytes(int fd, std::string_view bytes) {
  auto written = platform::write_all(fd, utils::as_bytes(bytes));
  if (!written) return std::unexpected(FrameError{.kind = FrameError::Kind::WriteFailed, .code = written.error().code});
  return {};
}

}  // namespace

FrameRead read_frame(ByteSource& source, std::size_t max_body) {
  unsigned char prefix[4];
  auto got = fill(source, {reinterpret_cast<char*>(prefix), sizeof prefix});
  if (!got) return FrameError{.kind = FrameError::Kind::ReadFailed, .code = got.error()};
  if (*got < sizeof prefix) return FrameEnd{};
  // Widened before the shift: as a 32-bit int, a first byte of 128 or more shifted by 24 would
  // turn negative.
  const std::size_t length = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 |
                             std::size_t{prefix[3]};
  // Comes before the allocation, or four bytes could ask for nearly 4 GiB.
  if (length > max_body) return too_long(length);
  std::string body(length, '\0');
  auto body_got = fill(source, body);
  // A body may carry secrets (the caller wipes a whole one): what came of a cut one goes here.
  if (!body_got || *body_got < length) platform::wipe(body);
  if (!body_got) return FrameError{.kind = FrameError::Kind::ReadFailed, .length = length, .code = body_got.error()};
  if (*body_got < length) return FrameError{.kind = FrameError::Kind::Cut, .length = length, .got = *body_got};
  return body;
}

std::expected<std::string, FrameError> frame_bytes(std::string_view body, std::size_t max_body) {
  if (!fits(body.size(), max_body)) return std::unexpected(too_long(body.size()));
  std::string out(kLengthBytes, '\0');
  out.reserve(body.size() + kLengthBytes);
  put_length(out.data(), body.size());
  out += body;
  return out;
}

std::expected<void, FrameError> write_frame(int fd, std::string_view body, std::size_t max_body) {
  auto bytes = frame_bytes(body, max_body);
  if (!bytes) return std::unexpected(bytes.error());
  return write_bytes(fd, *bytes);
}

std::expected<void, FrameError> write_frame_in_place(int fd, std::span<char> frame, std::size_t max_body) {
  // An unsigned difference, so `frame` must have at least kLengthBytes bytes; exactly 4 is an
  // empty body.
  const std::size_t length = frame.size() - kLengthBytes;
  if (!fits(length, max_body)) return std::unexpected(too_long(length));
  put_length(frame.data(), length);
  return write_bytes(fd, {frame.data(), frame.size()});
}

}  // namespace drel::frames
