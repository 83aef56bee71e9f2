#pragma once
// Length-prefixed frames, as both programs speak them with the core and the extensions: a
// 4-byte big-endian body length, then the body. The limit on a body is the caller's; a body over
// it is refused in either direction before anything is allocated or written. What the body
// holds, and the texts that tell of a failure, are the caller's too.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "drel-frames/byte_source.h"

namespace drel::frames {

// The stream ended between frames, or inside the 4 length bytes.
struct FrameEnd {};

// Why a frame could not be read or written; after a failed read the stream is out of step and
// must not be read further.
struct FrameError {
  enum class Kind {
    TooLong,      // `length` is over the limit
    Cut,          // the stream ended after `got` of `length` body bytes
    ReadFailed,   // the system's `code`
    WriteFailed,  // the system's `code`
  };
  Kind kind;
  std::size_t length = 0;
  std::size_t got = 0;
  int code = 0;
};

using FrameRead = std::variant<std::string, FrameEnd, FrameError>;

// Blocks until a whole body arrived. A length over `max_body` is refused before a body byte is
// read.
FrameRead read_frame(ByteSource& source, std::size_t max_body);

// The length prefix and the body in one buffer, or TooLong.
std::expected<std::string, FrameError> frame_bytes(std::string_view body, std::size_t max_body);

// Writes one whole frame to a descriptor: TooLong (nothing written) or WriteFailed.
std::expected<void, FrameError> write_frame(int fd, std::string_view body, std::size_t max_body);

// The room a body built in place leaves for the length in front of it.
inline constexpr std::size_t kLengthBytes = 4;

// As write_frame, for a body built behind kLengthBytes of room at the front of `frame`: the
// length is filled in and the frame written from there, so a body that holds a secret is never
// copied (the caller wipes its one buffer).
std::expected<void, FrameError> write_frame_in_place(int fd, std::span<char> frame, std::size_t max_body);

}  // namespace drel::frames
