/*
 * Moves length-prefixed frames over a byte stream. read_msg_frame has fill gather the 4 header
 * bytes and then the body from a ByteSource, and hands the body to decode_msg_frame; FdSource
 * supplies the bytes from a descriptor. Nothing is kept between calls, so the stream must stand at
 * the start of a frame each time. write_all is the sending side and knows nothing of frames.
 */
#include "extension_host/protocol/frame_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "extension_host/protocol/msg_codec.h"

namespace drel::ext_host {
namespace {

// read_msg_frame puts the length in place of "{}" by hand, so the text must keep that mark:
// without it, replace would throw.
constexpr std::string_view kFrameTooLong = "帧长 {} 超过上限";
constexpr std::string_view kBodyCutShort = "failed to fill whole buffer";

enum class Fill { Full, EndAtStart, EndInside, Failed };

// Reads exactly buffer.size() bytes.
Fill fill(ByteSource& source, std::span<char> buffer, std::string& error) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    // A source may give fewer bytes than asked for. A header arriving as 1 and then 3 bytes moves
    // `have` from 0 to 1 to 4.
    auto got = source.read_some(buffer.subspan(have));
    if (!got) {
      error = got.error();
      return Fill::Failed;
    }
    if (*got == 0) return have == 0 ? Fill::EndAtStart : Fill::EndInside;
    have += *got;
  }
  return Fill::Full;
}

}  // namespace

std::expected<std::size_t, std::string> FdSource::read_some(std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that interrupts the read before data arrived isn't an error, so the read is
    // repeated.
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

FrameRead read_msg_frame(ByteSource& source) {
  char header[4];
  std::string error;
  switch (fill(source, header, error)) {
    case Fill::Full: break;
    case Fill::EndAtStart:
    case Fill::EndInside: return EndOfInput{};  // a cut-off length counts as a closed link
    case Fill::Failed: return FrameError{error};
  }
  // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended. The bytes 00
  // 00 01 02 give 258.
  std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                         (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                         (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                         std::uint32_t{static_cast<unsigned char>(header[3])};
  if (length > kMaxFrameBody) {
    std::string text(kFrameTooLong);
    text.replace(text.find("{}"), 2, std::to_string(length));
    return FrameError{text};
  }
  std::string body(length, '\0');  // no allocation for an empty body
  if (length > 0) {
    switch (fill(source, body, error)) {
      case Fill::Full: break;
      case Fill::EndAtStart:
      case Fill::EndInside: return FrameError{std::string(kBodyCutShort)};
      case Fill::Failed: return FrameError{error};
    }
  }
  // The body has been read in full by now, so after a decoding error the stream still stands at
  // the start of the next frame.
  auto frame = decode_msg_frame(body);
  if (!frame) return FrameError{frame.error()};
  return std::move(*frame);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      // Part of `bytes` may already be written when this error is returned.
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace drel::ext_host
