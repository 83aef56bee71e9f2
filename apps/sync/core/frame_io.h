#pragma once
// Frames on the core link: a 4-byte big-endian body length, then the body. Bodies over
// 4 MiB are refused in both directions before anything is allocated or written.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drel-sync-ipc/messages.h"

namespace drel::sync_service {

inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;

// "帧长 {} 超过上限"
std::string frame_too_long_text(std::size_t length);

// A buffered reader over a file descriptor (8,192 bytes at a time). It owns no descriptor.
class FdReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit FdReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

  // Reads up to out.size() bytes; 0 at end of input. A broken or missing input reads as
  // its end. Other failures give the system's text.
  std::expected<std::size_t, std::string> read_some(char* out, std::size_t size);
  // Fills `size` bytes; returns how many arrived before the end of input.
  std::expected<std::size_t, std::string> read_full(char* out, std::size_t size);

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The end of input between frames (or inside the 4 length bytes).
struct FrameEnd {};
// A frame that cannot be read or decoded; the link ends with it.
struct FrameError {
  std::string text;
};

using RawFrame = std::variant<std::string, FrameEnd, FrameError>;
using DecodedFrame = std::variant<ipc::ToSync, FrameEnd, FrameError>;

// One body as bytes (no decoding).
RawFrame read_frame_body(FdReader& reader);
// One body decoded as a message from the core.
DecodedFrame read_frame(FdReader& reader);

// Length prefix and body in one buffer, or the over-limit text.
std::expected<std::string, std::string> frame_bytes(std::string_view body);
// Writes all bytes, repeating short writes; the system's text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);
// Encodes, checks the length, writes one whole frame.
std::expected<void, std::string> write_frame(int fd, const ipc::FromSync& message);

}  // namespace drel::sync_service
