#pragma once
// Reading and writing whole frames on a stream: a 4-byte big-endian length, then the body.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "extension_host/protocol/msg.h"

namespace drel::ext_host {

// A stream read by one thread; read_some returns 0 at its end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> read_some(std::span<char> buffer) = 0;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read_some(std::span<char> buffer) override;

 private:
  int fd_;
};

// The peer closed the link between frames.
struct EndOfInput {};
struct FrameError {
  std::string text;
};
using FrameRead = std::variant<FrameEnvelope, EndOfInput, FrameError>;

// Blocks until a whole frame arrived. A length above the limit is refused before any
// body byte is read; the stream is then out of step and must not be read further.
FrameRead read_msg_frame(ByteSource& source);

// Writes all of `bytes`, repeating short and interrupted writes; the error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace drel::ext_host
