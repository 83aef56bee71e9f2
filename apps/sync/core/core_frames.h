#pragma once
// Frames on the core link over the shared frame reader: bodies over 4 MiB are refused in both
// directions before anything is allocated or written; failures are told in the service's texts.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "drel-frames/byte_source.h"
#include "drel-frames/frames.h"
#include "drel-sync-ipc/messages.h"

namespace drel::sync_service {

inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;

// "帧长 {} 超过上限"
std::string frame_too_long_text(std::size_t length);

// The service's input: a broken or missing input reads as its end.
class FdReader final : public frames::FdSource {
 public:
  explicit FdReader(int fd) : FdSource(fd, frames::BrokenInput::Ends) {}
};

// The end of input between frames (or inside the 4 length bytes).
using frames::FrameEnd;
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
// Encodes, checks the length, writes one whole frame.
std::expected<void, std::string> write_frame(int fd, const ipc::FromSync& message);

}  // namespace drel::sync_service
